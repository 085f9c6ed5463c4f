import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App, TIMERS } from "./app";
import { KEYS, memoryStorage } from "./storage";
import { account, server, status } from "./testdata";
import type { BootstrapReply, VpnStatus } from "./types";

/** A native side in a test: answers by handler, or holds a call until the test releases it. */
function fakeNative(handlers: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const calls: string[] = [];
  const held: { name: string; resolve: (v: unknown) => void }[] = [];
  const events = new Map<string, (payload: unknown) => void>();
  const hold = new Set<string>();
  const invoke = (name: string, args?: Record<string, unknown>) => {
    calls.push(name);
    if (hold.has(name)) return new Promise((resolve) => held.push({ name, resolve }));
    const h = handlers[name];
    return h ? Promise.resolve(h(args)) : Promise.reject({ code: null, message: `no ${name}` });
  };
  const listen = (event: string, handler: (payload: unknown) => void) => void events.set(event, handler);
  const release = (name: string, value: unknown) => {
    const i = held.findIndex((h) => h.name === name);
    held.splice(i, 1)[0].resolve(value);
  };
  return { calls, invoke, listen, hold, release, emit: (e: string, p: unknown) => events.get(e)!(p) };
}

const servers = [server("p-de1", "de", "Germany"), server("p-nl1", "nl", "Netherlands")];
const boot = (s: VpnStatus, startLang: string | null = null): BootstrapReply => ({
  version: "1.1.15",
  platform: "windows",
  servers,
  status: s,
  account: account(true),
  startLang,
});
const flush = () => vi.advanceTimersByTimeAsync(0);

describe("page state", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("starts in order and keeps polling on its timers", async () => {
    const storage = memoryStorage({ [KEYS.lang]: "en" });
    const native = fakeNative({
      bootstrap: () => boot(status(), "ru"),
      get_status: () => status(),
      public_ip: () => ({ ip: "203.0.113.5", countryCode: "nl", city: null, org: "AS64500 Home" }),
      scenario_get: () => ({ rotation: null, offAt: null }),
      get_protection: () => ({ killSwitch: true, blockAds: false, active: null }),
      set_language: () => null,
      sync_account: () => account(true),
      refresh_servers: () => servers,
    });
    const app = new App({ invoke: native.invoke, listen: native.listen, storage });
    app.start();
    await flush();
    expect(native.calls).toEqual([
      "public_ip",
      "scenario_get",
      "bootstrap",
      "get_protection",
      "set_language",
      "sync_account",
      "refresh_servers",
    ]);
    expect(app.state.lang).toBe("ru");
    expect(storage.get(KEYS.lang)).toBe("ru");
    expect(app.state.selected).toBe("de");
    expect(app.state.countries.map((c) => c.name)).toEqual(["Германия", "Нидерланды"]);

    native.calls.length = 0;
    await vi.advanceTimersByTimeAsync(TIMERS.publicIpMs);
    const count = (name: string) => native.calls.filter((c) => c === name).length;
    expect(count("get_status")).toBe(TIMERS.publicIpMs / TIMERS.statusMs);
    expect(count("public_ip")).toBe(1);
    app.stop();
  });

  it("does not let a status poll sent earlier overwrite a newer event", async () => {
    const native = fakeNative({ bootstrap: () => boot(status()), get_status: () => status() });
    const app = new App({ invoke: native.invoke, listen: native.listen, storage: memoryStorage() });
    app.start();
    await flush();
    native.hold.add("get_status");
    const poll = app.pollStatus();
    native.emit("vpn-status", status({ phase: "connecting", serverId: "p-de1" }));
    native.release("get_status", status());
    await poll;
    expect(app.state.status.phase).toBe("connecting");
    app.stop();
  });

  it("remembers the home address only from a lookup made with the tunnel down after bootstrap", async () => {
    const storage = memoryStorage();
    const up = status({ phase: "connected", serverId: "p-de1", connectedAt: 100 });
    let ip = "198.51.100.9"; // the tunnel's address
    const native = fakeNative({
      bootstrap: () => boot(up),
      public_ip: () => ({ ip, countryCode: "de", city: null, org: "AS1 Tunnel" }),
      get_status: () => up,
    });
    native.hold.add("bootstrap");
    const app = new App({ invoke: native.invoke, listen: native.listen, storage });
    app.start(); // the first lookup answers before bootstrap says a tunnel is up
    await flush();
    native.release("bootstrap", boot(up));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(storage.get(KEYS.homeIp)).toBeNull();

    native.emit("vpn-status", status({ notice: "dropped" })); // dropped: kill switch off, address unknown yet
    expect(storage.get(KEYS.homeIp)).toBeNull();
    ip = "203.0.113.5";
    await vi.advanceTimersByTimeAsync(TIMERS.addressSettleMs);
    expect(app.state.publicIp?.ip).toBe("203.0.113.5");
    expect(storage.get(KEYS.homeIp)).toBe("203.0.113.5");
    expect(storage.get(KEYS.homeOrg)).toBe("AS1 Tunnel");
    app.stop();
  });

  it("reconnects 1.5 s after a drop unless the notice changes first", async () => {
    const native = fakeNative({
      bootstrap: () => boot(status({ phase: "connected", serverId: "p-de1", connectedAt: 1 })),
      connect: () => status({ phase: "connected", serverId: "p-de1", connectedAt: 2 }),
      public_ip: () => ({ ip: "192.0.2.1", countryCode: null, city: null, org: null }),
    });
    const app = new App({ invoke: native.invoke, listen: native.listen, storage: memoryStorage() });
    app.start();
    await flush();
    native.emit("vpn-status", status({ notice: "dropped" }));
    expect(app.state.info).toEqual({ key: "info.dropped" });
    await vi.advanceTimersByTimeAsync(1_000);
    native.emit("vpn-status", status());
    await vi.advanceTimersByTimeAsync(1_000);
    expect(native.calls).not.toContain("connect");

    native.emit("vpn-status", status({ notice: "dropped" }));
    await vi.advanceTimersByTimeAsync(TIMERS.dropReconnectMs);
    expect(native.calls).toContain("connect");
    expect(app.state.status.phase).toBe("connected");
    app.stop();
  });

  it.each(["bootstrap", "the status read after a failed attempt"])(
    "does not let %s undo a newer attempt's connecting",
    async (which) => {
      let connects = 0;
      const native = fakeNative({
        bootstrap: () => boot(status()),
        get_status: () => status(),
        public_ip: () => ({ ip: "203.0.113.5", countryCode: "nl", city: null, org: null }),
        // the first attempt fails at once, the next one is still under way
        connect: () => (connects++ === 0 ? Promise.reject({ code: "engine_missing", message: "x" }) : new Promise(() => {})),
      });
      const app = new App({ invoke: native.invoke, listen: native.listen, storage: memoryStorage() });
      if (which === "bootstrap") {
        native.hold.add("bootstrap");
        app.start();
        await flush();
        native.emit("vpn-status", status({ phase: "connecting", serverId: "p-nl1" })); // started by --reconnect
        native.release("bootstrap", boot(status()));
      } else {
        app.start();
        await flush();
        native.hold.add("get_status");
        void app.connect(app.state.countries[0]);
        await flush();
        native.emit("vpn-status", status()); // the service's own word on the failed attempt
        void app.onScenarioTick({ step: 0, countries: ["nl"], order: "in_order" }); // its connect stays under way
        await flush();
        native.release("get_status", status());
      }
      await flush();
      expect(app.state.status).toMatchObject({ phase: "connecting", serverId: "p-nl1" });
      app.stop();
    },
  );

  it.each([
    ["before bootstrap answers", true],
    ["after bootstrap answered", false],
  ])("counts the first address lookup as home when it answers %s and bootstrap says disconnected", async (_, early) => {
    const storage = memoryStorage();
    const native = fakeNative({
      bootstrap: () => boot(status()),
      public_ip: () => ({ ip: "203.0.113.5", countryCode: "nl", city: null, org: "AS64500 Home" }),
    });
    native.hold.add(early ? "bootstrap" : "public_ip");
    const app = new App({ invoke: native.invoke, listen: native.listen, storage });
    app.start();
    await flush();
    expect(storage.get(KEYS.homeIp)).toBeNull();
    if (early) native.release("bootstrap", boot(status()));
    else native.release("public_ip", { ip: "203.0.113.5", countryCode: "nl", city: null, org: "AS64500 Home" });
    await flush();
    expect([storage.get(KEYS.homeIp), storage.get(KEYS.homeCountry), storage.get(KEYS.homeOrg)]).toEqual([
      "203.0.113.5",
      "nl",
      "AS64500 Home",
    ]);
    app.stop();
  });

  it("runs the countdown of a scenario whose state arrives after bootstrap", async () => {
    const native = fakeNative({ bootstrap: () => boot(status()) });
    native.hold.add("scenario_get");
    const app = new App({ invoke: native.invoke, listen: native.listen, storage: memoryStorage() });
    app.start();
    await flush();
    const nowSeconds = Math.floor(Date.now() / 1000);
    native.release("scenario_get", { rotation: { everyMinutes: 5, countries: [], order: "random", nextAt: nowSeconds + 300, step: 1 }, offAt: null });
    await flush();
    const before = app.state.now;
    await vi.advanceTimersByTimeAsync(2 * TIMERS.clockMs);
    expect(app.state.now - before).toBe(2 * TIMERS.clockMs);
    app.stop();
  });
});
