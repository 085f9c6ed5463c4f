// The assistant panel: the chat with its hello and suggestions, action labels, the quota line and the input.

import { useEffect, useRef, useState } from "preact/hooks";
import { actionLabel, MAX_INPUT } from "./assistant";
import type { ChatState } from "./chat";
import { useApp } from "./hooks";
import { SparkIcon } from "./icons";
import { PanelFrame } from "./panel";

export function AssistantPanel() {
  const [app, s] = useApp();
  const { chat, t } = app;
  const [c, setC] = useState<ChatState>(chat.state);
  const [input, setInput] = useState("");
  const field = useRef<HTMLTextAreaElement>(null);
  const end = useRef<HTMLDivElement>(null);
  useEffect(() => chat.subscribe(() => setC(chat.state)), [chat]);
  useEffect(() => {
    void chat.refreshQuota();
    const id = setTimeout(() => field.current?.focus(), 320);
    const pending = app.takePendingQuestion();
    if (pending !== null) chat.offer(pending);
    return () => clearTimeout(id);
  }, []);
  useEffect(() => {
    // scroll the panel's own body: scrollIntoView would also move the window's fixed layout
    const body = end.current?.closest(".panel-body");
    if (body) body.scrollTop = body.scrollHeight;
  }, [c.messages.length, c.sending, c.waiting]);
  useEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 96)}px`;
  }, [input]);

  const disabled = chat.disabled();
  const left = chat.left();
  const send = (text: string) => {
    if (chat.send(text) !== null) setInput((now) => (now === text ? "" : now));
  };

  return (
    <PanelFrame title={t("ai.title")} class="assistant">
      <div class="chat" aria-live="polite">
        <div class="bubble bubble-assistant">{t("ai.hello")}</div>
        {c.messages.length === 0 && !disabled && (
          <div class="suggestions">
            {(["ai.s1", "ai.s2", "ai.s3", "ai.s4"] as const).map((key) => (
              <button key={key} type="button" class="chip" disabled={c.sending} onClick={() => send(t(key))}>
                {t(key)}
              </button>
            ))}
          </div>
        )}
        {c.messages.map((m, i) => (
          <div key={i} class={`entry entry-${m.role}`}>
            {m.text !== "" && <div class={`bubble bubble-${m.role}${m.note ? " bubble-note" : ""}`}>{m.text}</div>}
            {m.actions?.map((a, j) => {
              const label = actionLabel(a, s.lang, s.countries);
              return label ? (
                <div key={j} class="action-label">
                  <SparkIcon /> {label}
                </div>
              ) : null;
            })}
          </div>
        ))}
        {c.sending && (
          <div class="entry entry-assistant">
            <div class="bubble bubble-assistant typing" aria-label="…">
              <span />
              <span />
              <span />
            </div>
            {c.waiting && <p class="muted small">{t("ai.waitVpn")}</p>}
          </div>
        )}
        {disabled && <p class="muted small notice">{t("ai.off")}</p>}
        <div ref={end} />
      </div>
      <div class="composer">
        {left !== null && c.quota?.enabled !== false && (
          <p class="muted small quota">{t("ai.left", { n: left, limit: c.quota!.limit })}</p>
        )}
        <div class="composer-row">
          <textarea
            ref={field}
            rows={1}
            maxLength={MAX_INPUT}
            placeholder={t("ai.placeholder")}
            aria-label={t("ai.placeholder")}
            value={input}
            disabled={disabled}
            onInput={(e) => setInput((e.currentTarget as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey) {
                e.preventDefault();
                send(input);
              }
            }}
          />
          <button type="button" class="btn btn-primary" disabled={disabled || c.sending || !input.trim()} onClick={() => send(input)}>
            {t("ai.send")}
          </button>
        </div>
        {c.messages.length > 0 && (
          <button type="button" class="link small" onClick={() => chat.newChat()}>
            {t("ai.newChat")}
          </button>
        )}
      </div>
    </PanelFrame>
  );
}
