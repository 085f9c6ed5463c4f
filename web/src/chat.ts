// The assistant panel's state: the chat, the quota, and sending one question.

import { ask, carryOut, historyFor, MAX_INPUT, wellFormed, type ActionHost, type AskHost, type ChatEntry, type Quota } from "./assistant";
import { Observable } from "./observable";
import { text, type Lang } from "./texts";
import { toCommandError } from "./types";

export interface ChatState {
  messages: ChatEntry[];
  sending: boolean;
  waiting: boolean;
  quota: Quota | null;
}

export interface ChatHost extends ActionHost, AskHost {
  lang(): Lang;
}

const num = (v: unknown, fallback: number) => (typeof v === "number" && Number.isFinite(v) ? v : fallback);

export class Chat extends Observable<ChatState> {
  private queued: string | null = null;
  constructor(private readonly host: ChatHost) {
    super({ messages: [], sending: false, waiting: false, quota: null });
  }

  private add(entry: ChatEntry): void {
    this.update({ messages: [...this.state.messages, entry] });
  }

  disabled(): boolean {
    return this.state.quota?.enabled === false;
  }

  left(): number | null {
    const q = this.state.quota;
    return q ? Math.max(0, q.limit - q.used) : null;
  }

  async refreshQuota(): Promise<void> {
    try {
      const q = (await this.host.invoke("assistant_quota")) as Partial<Quota>;
      this.update({ quota: { enabled: q.enabled !== false, used: num(q.used, 0), limit: num(q.limit, 0) } });
    } catch {
      // the quota stays as it was
    }
  }

  newChat(): void {
    this.update({ messages: [] });
  }

  /**
   * Sends a question: at once it joins the chat and the panel is busy; the promise ends with the
   * answer and its actions. Null when nothing was sent (empty, busy or disabled).
   */
  send(raw: string): Promise<void> | null {
    const question = raw.trim().slice(0, MAX_INPUT);
    if (!question || this.state.sending || this.disabled()) return null;
    const history = historyFor(this.state.messages, question);
    this.add({ role: "user", text: question });
    this.update({ sending: true });
    return this.exchange(history).finally(() => {
      this.update({ sending: false, waiting: false });
      const next = this.queued;
      this.queued = null;
      if (next !== null) void this.send(next);
    });
  }

  /** A question handed over from elsewhere: sent at once, or as soon as the one under way is answered. */
  offer(question: string): void {
    if (this.state.sending) this.queued = question;
    else void this.send(question);
  }

  private async exchange(history: ReturnType<typeof historyFor>): Promise<void> {
    const lang = () => this.host.lang();
    try {
      const reply = (await ask(history, { ...this.askHost() })) as Record<string, unknown> | null;
      if (!reply || typeof reply !== "object" || !Array.isArray(reply.actions)) throw { code: null, message: "no actions" };
      this.update({ quota: { enabled: true, used: num(reply.used, 0), limit: num(reply.limit, 0) } });
      const actions = wellFormed(reply.actions);
      const body = typeof reply.reply === "string" ? reply.reply : "";
      const answer =
        reply.refused === true ? text(lang(), "ai.refused") : body !== "" ? body : actions.length > 0 ? "" : text(lang(), "ai.error");
      this.add({ role: "assistant", text: answer, actions });
      await carryOut(actions, this.host);
    } catch (reason) {
      const error = toCommandError(reason);
      const q = this.state.quota;
      let note: string;
      if (error.code === "assistant_limit") {
        if (q) this.update({ quota: { ...q, used: q.limit } });
        note = text(lang(), "ai.limit", { limit: q ? q.limit : "" });
      } else if (error.code === "assistant_off") {
        this.update({ quota: { enabled: false, used: 0, limit: 0 } });
        note = text(lang(), "ai.off");
      } else if (error.code === "offline") {
        note = text(lang(), "err.offline");
      } else {
        note = text(lang(), "ai.error");
      }
      this.add({ role: "assistant", text: note, note: true });
    }
  }

  private askHost(): AskHost {
    const h = this.host;
    return {
      invoke: h.invoke,
      phase: () => h.phase(),
      phaseChangedAt: () => h.phaseChangedAt(),
      nowMs: () => h.nowMs(),
      snapshot: () => h.snapshot(),
      sleep: (ms) => h.sleep(ms),
      setWaiting: (waiting) => {
        if (waiting !== this.state.waiting) this.update({ waiting });
      },
    };
  }
}
