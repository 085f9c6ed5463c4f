import { describe, expect, it, vi } from "vitest";
import { actionLabel, ask, carryOut, historyFor, snapshot, type ActionHost, type AskHost, type ChatEntry } from "./assistant";
import { Chat, type ChatHost } from "./chat";
import { PrivacyChecker } from "./checker";
import { buildCountries } from "./countries";
import { server, status } from "./testdata";
import type { Phase, ProtectionState } from "./types";

const countries = buildCountries([server("p-de", "de", "Germany"), server("p-fr", "fr", "France")], "en");

describe("assistant", () => {
  it("sends the last twelve entries without notes or empty texts", () => {
    const chat: ChatEntry[] = [];
    for (let i = 0; i < 14; i++) chat.push({ role: i % 2 ? "assistant" : "user", text: `m${i}` });
    chat.push({ role: "assistant", text: "limit reached", note: true }, { role: "assistant", text: "" });
    const h = historyFor(chat, "new");
    expect(h).toHaveLength(12);
    expect(h[0]).toEqual({ role: "assistant", text: "m3" });
    expect(h.at(-1)).toEqual({ role: "user", text: "new" });
    expect(h.some((m) => m.text === "limit reached")).toBe(false);
  });

  it.each([
    [{ type: "connect", country: "fr" }, "Connecting: France"],
    [{ type: "connect", country: "zz" }, "Connecting: zz"],
    [{ type: "rotate" }, "New country every 5 min"],
    [{ type: "timer" }, "VPN off in 60 min"],
    [{ type: "timer", minutes: 15 }, "VPN off in 15 min"],
    [{ type: "protect", killSwitch: false, blockAds: true }, "Kill switch off · Ad blocking on"],
    [{ type: "open" }, "Opened: Account"],
    [{ type: "open", screen: "devices" }, "Opened: Devices"],
    [{ type: "open", screen: "privacy" }, "Opened: Privacy check"],
    [{ type: "stop" }, "Scenarios stopped"],
    [{ type: "dance" }, null],
  ])("labels %j", (action, label) => {
    expect(actionLabel(action, "en", countries)).toBe(label);
  });

  it("carries the actions out in order; a failing one sets the error and the next still runs", async () => {
    const log: string[] = [];
    const host: ActionHost = {
      invoke: async (name, args) => {
        log.push(`${name} ${JSON.stringify(args ?? {})}`);
        if (name === "scenario_timer") throw { code: null, message: "timer refused" };
        if (name === "set_protection") return { killSwitch: false, blockAds: true, active: null };
        if (name === "disconnect") return status();
        return { rotation: null, offAt: null };
      },
      countries: () => countries,
      premium: () => true,
      status: () => status(),
      moveTo: async (c) => void log.push(`move ${c.code}`),
      applyStatus: () => log.push("status"),
      setScenarios: () => log.push("scenarios"),
      setProtectionState: (p: ProtectionState) => log.push(`protection ${p.blockAds}`),
      reconnectForProtection: () => log.push("reconnect"),
      openScreen: (s) => log.push(`open ${s}`),
      setError: (e) => log.push(`error ${e?.message ?? "cleared"}`),
      random: () => 0,
    };
    await carryOut(
      [
        { type: "connect", country: "de" },
        { type: "timer" },
        { type: "protect", blockAds: true },
        { type: "rotate", everyMinutes: 10, countries: ["fr", "de"], order: "in_order" },
        { type: "disconnect" },
        { type: "open" },
      ],
      host,
    );
    expect(log).toEqual([
      "move de",
      'scenario_timer {"minutes":60}',
      "error timer refused",
      'set_protection {"killSwitch":null,"blockAds":true}',
      "protection true",
      "reconnect",
      'scenario_rotate {"everyMinutes":10,"countries":["fr","de"],"order":"in_order"}',
      "scenarios",
      "move fr",
      "error cleared",
      "disconnect {}",
      "status",
      "open account",
    ]);
  });

  /** A clock that moves only when asked to sleep. */
  function askHost(phases: Phase[], replies: unknown[], changedAt = -60_000) {
    let now = 0;
    let waited = false;
    const calls: number[] = [];
    const host: AskHost = {
      invoke: async () => {
        calls.push(now);
        const r = replies.shift();
        if (r instanceof Error || (r && typeof r === "object" && "code" in r)) throw r;
        return r;
      },
      phase: () => (phases.length > 1 ? phases.shift()! : phases[0]),
      phaseChangedAt: () => changedAt,
      nowMs: () => now,
      snapshot: () => ({}),
      setWaiting: (w) => (waited ||= w),
      sleep: async (ms) => void (now += ms),
    };
    return { host, calls, waited: () => waited, now: () => now };
  }

  it("holds a question while connecting and sends it after at most 45 s", async () => {
    const settled = askHost(["connecting", "connecting", "connected"], [{ ok: 1 }]);
    expect(await ask([], settled.host)).toEqual({ ok: 1 });
    expect(settled.calls).toEqual([800]);
    expect(settled.waited()).toBe(true);
    const stuck = askHost(["connecting"], [{ ok: 2 }]);
    await ask([], stuck.host);
    expect(stuck.calls).toEqual([45_200]);
  });

  it("retries offline while the tunnel settles, not when it has been steady", async () => {
    const offline = { code: "offline", message: "x" };
    const settling = askHost(["connected"], [offline, offline, { ok: 3 }], -10_000);
    expect(await ask([], settling.host)).toEqual({ ok: 3 });
    expect(settling.calls).toEqual([0, 1500, 3000]);
    const steady = askHost(["connected"], [offline], -60_000);
    await expect(ask([], steady.host)).rejects.toEqual(offline);
    expect(steady.calls).toEqual([0]);
  });

  it("builds the snapshot at sending", () => {
    const s = snapshot({
      lang: "ru",
      status: status({ phase: "connected", serverId: "p-fr", blocked: false }),
      countries,
      selected: countries[1],
      ipCountry: "fr",
      speed: { down: 12_500_000, up: 1_000_000 },
      lastError: null,
      deviceLimit: false,
      protection: { killSwitch: true, blockAds: false, active: null },
      privacyItems: [{ id: "ip", state: "ok", title: "T", detail: "D" }],
      scenarios: { rotation: { everyMinutes: 5, countries: [], order: "random", nextAt: 1000, step: 2 }, offAt: 900 },
      nowSeconds: 950,
    });
    expect(s).toMatchObject({
      connectedCountry: "fr",
      selectedCountry: "de",
      speed: { down: 12.5, up: 1 },
      protection: { killSwitch: true, blockAds: false },
      privacyCheck: [{ id: "ip", state: "ok", detail: "D" }],
      countries: { premium: ["fr", "de"] },
      scenarios: { rotate: { everyMinutes: 5, countries: [], order: "random", nextInSeconds: 50 }, offInSeconds: 0 },
    });
  });
});

describe("chat", () => {
  function chatWith(answer: (name: string, args?: Record<string, unknown>) => unknown, log: string[] = []) {
    const host = {
      invoke: async (name: string, args?: Record<string, unknown>) => {
        log.push(name);
        const a = await answer(name, args);
        if (a && typeof a === "object" && "code" in a) throw a;
        return a;
      },
      lang: () => "en",
      countries: () => countries,
      premium: () => true,
      status: () => status(),
      moveTo: async () => {},
      applyStatus: () => {},
      setScenarios: () => {},
      setProtectionState: () => {},
      reconnectForProtection: () => {},
      openScreen: () => {},
      setError: (e: unknown) => log.push(`error ${JSON.stringify(e)}`),
      phase: () => "disconnected",
      phaseChangedAt: () => -100_000,
      nowMs: () => 0,
      snapshot: () => ({}),
      setWaiting: () => {},
      sleep: async () => {},
    } as ChatHost;
    return new Chat(host);
  }

  it("shows only the labels for an answer that carries only actions", async () => {
    const chat = chatWith(() => ({ reply: "", refused: false, actions: [{ type: "stop" }], used: 1, limit: 20 }));
    await chat.send("  stop everything ");
    expect(chat.state.messages.map((m) => [m.role, m.text])).toEqual([
      ["user", "stop everything"],
      ["assistant", ""],
    ]);
    expect(chat.left()).toBe(19);
  });

  it.each([
    [{ code: "assistant_limit", message: "" }, "You have used all 20 questions for today. New ones are available tomorrow.", 0],
    [{ code: "assistant_off", message: "" }, "The assistant is not available yet. Please try again later.", 0],
    [{ code: "offline", message: "" }, "No connection to the server. Check your internet connection.", 15],
    [{ reply: "hi" }, "The assistant is not answering right now. Try again in a minute.", 15],
  ])("turns a failure into a note: %j", async (failure, note, left) => {
    const chat = chatWith((name) => (name === "assistant_quota" ? { enabled: true, used: 5, limit: 20 } : failure));
    await chat.refreshQuota();
    await chat.send("q");
    expect(chat.state.messages.at(-1)).toEqual({ role: "assistant", text: note, note: true });
    expect(chat.left()).toBe(left);
    expect(chat.state.sending).toBe(false);
  });

  it("skips actions that are not of an action's shape: neither shown nor carried out", async () => {
    const log: string[] = [];
    const actions = [null, { type: "stop" }, 7, "open", [], { type: 3 }, { screen: "privacy" }];
    const chat = chatWith((name) => (name === "assistant_ask" ? { reply: "Done.", refused: false, actions, used: 1, limit: 20 } : {}), log);
    await chat.send("stop it");
    expect(chat.state.messages.at(-1)).toEqual({ role: "assistant", text: "Done.", actions: [{ type: "stop" }] });
    expect(log).toEqual(["assistant_ask", "scenario_stop"]);
  });

  it("sends a question handed over while another is being answered once that one is done", async () => {
    const asked: unknown[] = [];
    let answerFirst = () => {};
    const chat = chatWith((name, args) => {
      if (name !== "assistant_ask") return {};
      asked.push((args!.messages as { text: string }[]).map((m) => m.text));
      const answer = { reply: `answer ${asked.length}`, refused: false, actions: [], used: 1, limit: 20 };
      return asked.length === 1 ? new Promise((resolve) => (answerFirst = () => resolve(answer))) : answer;
    });
    const first = chat.send("first");
    expect(first).not.toBeNull();
    expect(chat.state).toMatchObject({ sending: true, messages: [{ role: "user", text: "first" }] });
    expect(chat.send("typed while busy")).toBeNull();
    chat.offer("explain my check");
    await Promise.resolve();
    expect(asked).toEqual([["first"]]);
    answerFirst();
    await first;
    await vi.waitFor(() => expect(chat.state.sending).toBe(false));
    expect(asked).toEqual([["first"], ["first", "answer 1", "explain my check"]]);
    expect(chat.state.messages.map((m) => m.text)).toEqual(["first", "answer 1", "explain my check", "answer 2"]);
  });
});

describe("privacy checker", () => {
  it("applies only the newest check's reply", async () => {
    const pending: ((v: unknown) => void)[] = [];
    const handed: number[] = [];
    const checker = new PrivacyChecker(
      () => new Promise((resolve) => pending.push(resolve)),
      (items) => handed.push(items.length),
      { lang: () => "en", home: () => ({ ip: null, country: null, org: null }) },
    );
    const report = (ip: string) => ({ ip, ipCountry: null, ipTimezone: null, ipv6: null, dns: null, protection: { killSwitch: true, blockAds: true, active: null } });
    const older = checker.run({ connected: false, vpnCountry: null });
    const newer = checker.run({ connected: true, vpnCountry: "de" });
    pending[0](report("203.0.113.5"));
    await older;
    expect(checker.state.running).toBe(true);
    expect(checker.state.report).toBeNull();
    pending[1](report("198.51.100.7"));
    await newer;
    expect(checker.state).toMatchObject({ running: false, report: { ip: "198.51.100.7" } });
    expect(checker.items({ connected: false, vpnCountry: null })).toBeNull();
    expect(checker.items({ connected: true, vpnCountry: "de" })![0].detail).toBe("Websites see 198.51.100.7 · ");
    expect(handed).toEqual([6]);
  });
});
