import { describe, expect, it } from "vitest";
import { runConnect, shuffle, type ConnectContext } from "./connect";
import { buildCountries } from "./countries";
import { account, server, status } from "./testdata";
import type { AccountView, CommandError, VpnStatus } from "./types";

type Reply = { ok: unknown } | { err: CommandError };

/** An invoke that answers each command from its own queue of scripted replies and records every call. */
function scripted(script: Record<string, Reply[]>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const invoke = async (name: string, args?: Record<string, unknown>) => {
    calls.push([name, args]);
    const next = script[name]?.shift();
    if (!next) throw new Error(`unscripted ${name}`);
    if ("err" in next) throw next.err;
    return next.ok;
  };
  return { calls, invoke };
}

function harness(script: Record<string, Reply[]>, premium = true, random: () => number = () => 0.999) {
  const { calls, invoke } = scripted(script);
  const seen: VpnStatus[] = [];
  const out = { errors: [] as (CommandError | null)[], account: account(premium), seen, calls };
  const ctx: ConnectContext = {
    invoke,
    lang: () => "en",
    premium: () => out.account.premium,
    applyStatus: (s) => seen.push(s),
    statusToken: () => 0,
    applyReading: (s) => seen.push(s),
    applyAccount: (a: AccountView) => (out.account = a),
    setError: (e) => out.errors.push(e),
    clearInfo: () => {},
    random, // by default 0.999, which keeps the list order: each swap is with itself
  };
  return { ctx, out };
}

const germany = buildCountries(
  ["1", "2", "3", "4", "5"].map((n) => server(`p-de${n}`, "de", "Germany")),
  "en",
)[0];
const err = (code: string | null, message = `${code}!`): Reply => ({ err: { code, message } });
const connected = (id: string) => status({ phase: "connected", serverId: id, serverName: "Germany", connectedAt: 1 });

describe("connect algorithm", () => {
  it("refuses without premium and invokes nothing", async () => {
    const { ctx, out } = harness({}, false);
    await runConnect(ctx, germany);
    expect(out.calls).toEqual([]);
    expect(out.errors.at(-1)).toEqual({ code: "premium_required", message: "Choose a plan to connect." });
  });

  it("shows connecting for each candidate and takes the reply of the first success", async () => {
    const { ctx, out } = harness({ connect: [err("timeout"), { ok: connected("p-de2") }] });
    await runConnect(ctx, germany);
    expect(out.calls).toEqual([
      ["connect", { serverId: "p-de1", label: "Germany" }],
      ["connect", { serverId: "p-de2", label: "Germany" }],
    ]);
    expect(out.seen.map((s) => [s.phase, s.serverId, s.serverName])).toEqual([
      ["connecting", "p-de1", "Germany"],
      ["connecting", "p-de2", "Germany"],
      ["connected", "p-de2", "Germany"],
    ]);
    expect(out.errors).toEqual([null]);
  });

  it("tries at most four candidates and shows the fourth error, then reads the status", async () => {
    const { ctx, out } = harness({
      connect: [err("failed"), err("unavailable"), err("timeout"), err("failed", "fourth")],
      get_status: [{ ok: status() }],
    });
    await runConnect(ctx, germany);
    expect(out.calls.filter(([n]) => n === "connect")).toHaveLength(4);
    expect(out.errors.at(-1)).toEqual({ code: "failed", message: "fourth" });
    expect(out.seen.at(-1)).toEqual(status());
  });

  it.each([
    ["cancelled ends without an error", err("cancelled"), null],
    ["another code ends with that error", err("engine_missing", "gone"), { code: "engine_missing", message: "gone" }],
    ["a refusal text ends with that text", { err: "Please wait" as unknown as CommandError }, { code: null, message: "Please wait" }],
  ])("%s", async (_, reply, expected) => {
    const { ctx, out } = harness({ connect: [reply], get_status: [{ err: { code: null, message: "down" } }] });
    await runConnect(ctx, germany);
    expect(out.calls.map(([n]) => n)).toEqual(["connect", "get_status"]);
    expect(out.seen.at(-1)).toEqual(status()); // the failed status read counts as disconnected
    expect(out.errors.at(-1)).toEqual(expected);
  });

  it("re-checks the account on auth_failed and retries the same server once when premium", async () => {
    const { ctx, out } = harness({
      connect: [err("auth_failed"), { ok: connected("p-de1") }],
      sync_account: [{ ok: account(true) }],
    });
    await runConnect(ctx, germany);
    expect(out.calls.map(([n, a]) => `${n}:${a?.serverId ?? ""}`)).toEqual([
      "connect:p-de1",
      "sync_account:",
      "connect:p-de1",
    ]);
    expect(out.seen.at(-1)?.phase).toBe("connected");
  });

  it("shows the first error when the synced account is not premium, the retry's error otherwise", async () => {
    const notPremium = harness({
      connect: [err("premium_activating")],
      sync_account: [{ ok: account(false) }],
      get_status: [{ ok: status() }],
    });
    await runConnect(notPremium.ctx, germany);
    expect(notPremium.out.errors.at(-1)?.code).toBe("premium_activating");
    expect(notPremium.out.account.premium).toBe(false);

    const retried = harness({
      connect: [err("auth_failed"), err("engine_missing")],
      sync_account: [{ ok: account(true) }],
      get_status: [{ ok: status() }],
    });
    await runConnect(retried.ctx, germany);
    expect(retried.out.errors.at(-1)?.code).toBe("engine_missing");
  });

  it("shuffles uniformly: each sequence of equally likely choices gives another order", () => {
    // The k-th draw chooses among n - k equally likely places; stepping every draw through each of
    // its places runs each sequence of choices once, and a uniform shuffle meets each order once.
    const n = 4;
    const orders: string[] = [];
    const walk = (choices: number[]) => {
      if (choices.length === n - 1) {
        const draws = choices.map((c, k) => (c + 0.5) / (n - k));
        orders.push(shuffle([1, 2, 3, 4], () => draws.shift() ?? 0.5).join(""));
        return;
      }
      for (let c = 0; c < n - choices.length; c++) walk([...choices, c]);
    };
    walk([]);
    expect(orders).toHaveLength(24);
    expect(new Set(orders).size).toBe(24);
  });

  it("tries the candidates in the shuffled order", async () => {
    const draws = [0.5, 0.1, 0.9, 0.3];
    const { ctx, out } = harness(
      { connect: [err("timeout"), err("failed"), err("unavailable"), err("timeout")], get_status: [{ ok: status() }] },
      true,
      () => draws.shift()!,
    );
    await runConnect(ctx, germany);
    // [1 2 3 4 5]: 5↔3, 4↔1, 3 stays, 2↔4 → [2 4 5 1 3]; the first four are tried
    expect(out.calls.filter(([n]) => n === "connect").map(([, a]) => a?.serverId)).toEqual(["p-de2", "p-de4", "p-de5", "p-de1"]);
  });
});
