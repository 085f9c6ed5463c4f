// The privacy-check panel: the score, one line per judgement with its switch, and the footer buttons.

import { useEffect, useState } from "preact/hooks";
import { Switch } from "./account_panel";
import { switchOn } from "./app";
import type { CheckState } from "./checker";
import { useApp } from "./hooks";
import { PanelFrame } from "./panel";
import { score } from "./privacy";

const MARK = { ok: "✓", bad: "!", warn: "!", info: "i" } as const;

export function PrivacyPanel() {
  const [app, s] = useApp();
  const { checker, t } = app;
  const [c, setC] = useState<CheckState>(checker.state);
  useEffect(() => checker.subscribe(() => setC(checker.state)), [checker]);
  const context = app.checkContext();
  const checkKey = app.settledCheckKey();
  useEffect(() => app.runPrivacyCheck(), [checkKey]);

  const items = checker.items(context);
  const result = items ? score(items) : null;
  const protection = c.report?.protection;

  return (
    <PanelFrame title={t("pc.title")} class="privacy">
      <div class="pc-head">
        {c.running || (!items && !c.failed) ? (
          <span class="muted">{t("pc.checking")}</span>
        ) : (
          result && (
            <>
              <span class="pc-score">{t("pc.score", { ok: result.ok, total: result.total })}</span>
              {result.badge && <span class={`pc-badge pc-${result.badge}`} aria-hidden="true" />}
            </>
          )
        )}
      </div>
      {c.failed && !c.running && <p class="error-text small">{t("pc.failed")}</p>}
      {!items && (c.running || !c.failed) && <div class="spinner" role="progressbar" aria-label={t("pc.checking")} />}
      {items && (
        <ul class={`pc-lines${c.running ? " dimmed" : ""}`}>
          {items.map((item) => (
            <li key={item.id} class={`pc-line pc-${item.state}`}>
              <span class="pc-mark" aria-hidden="true">
                {MARK[item.state]}
              </span>
              <div class="grow">
                {item.toggle && protection ? (
                  <Switch
                    label={item.title}
                    hint={item.detail}
                    on={switchOn(protection, s.protectionChange, item.toggle)}
                    disabled={s.protectionChange !== null}
                    onChange={(on) => void app.setProtection({ [item.toggle!]: on })}
                  />
                ) : (
                  <>
                    <span class="switch-label">{item.title}</span>
                    <span class="muted small block">{item.detail}</span>
                  </>
                )}
              </div>
            </li>
          ))}
        </ul>
      )}
      <div class="pc-footer">
        <button type="button" class="btn" disabled={c.running || checkKey === null} onClick={() => app.runPrivacyCheck()}>
          {c.running ? "…" : t("pc.again")}
        </button>
        {s.account.assistant && c.report && (
          <button type="button" class="btn btn-primary" disabled={c.running} onClick={() => app.askAboutPrivacy()}>
            {t("pc.askAi")}
          </button>
        )}
      </div>
    </PanelFrame>
  );
}
