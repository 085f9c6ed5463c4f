// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { App } from "./app";
import { Page, type TitleBarProps } from "./page";
import { memoryStorage } from "./storage";
import { account, server, status } from "./testdata";

const HOSTILE = '<img src=x onerror="alert(1)">';

function TitleBar(p: TitleBarProps) {
  return (
    <header>
      <button type="button" data-action="privacy" onClick={p.onPrivacy} />
      <button type="button" data-action="settings" onClick={p.onSettings} />
    </header>
  );
}

type Handler = (args?: Record<string, unknown>) => unknown;

// The page on an app whose commands answer from `replies` (a value, or a function of the arguments
// that may return a promise) and fail with `failure` otherwise.
async function mount(replies: Record<string, unknown>, failure: string) {
  const events = new Map<string, (p: unknown) => void>();
  const app = new App({
    invoke: async (name, args) => {
      const reply = replies[name];
      if (typeof reply === "function") return (reply as Handler)(args);
      if (name in replies) return reply;
      throw { code: null, message: failure };
    },
    listen: (e, h) => void events.set(e, h),
    storage: memoryStorage(),
  });
  const root = document.createElement("div");
  document.body.append(root);
  await act(async () => {
    app.start();
    render(<Page app={app} titleBar={TitleBar} />, root);
  });
  return { app, root, events };
}

const GERMANY = server("p-de", "de", "Germany");
const FRANCE = server("p-fr", "fr", "France");
const bootWith = (replyStatus = status()) => ({
  version: "1",
  platform: "windows",
  servers: [GERMANY, FRANCE],
  status: replyStatus,
  account: account(true),
  startLang: null,
});
const REPORT = { ip: "198.51.100.7", ipCountry: "de", ipTimezone: null, ipv6: null, dns: null, protection: { killSwitch: true, blockAds: false, active: null } };
/** A command answered only when the test says so. */
function held() {
  const waiting: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const handler = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  return { handler, waiting };
}
const settle = () => act(async () => await new Promise((r) => setTimeout(r, 0)));

describe("page", () => {
  it("renders replies as text, never as markup", async () => {
    const hostileAccount = {
      ...account(true),
      devices: [{ id: "d1", name: HOSTILE, platform: "windows", lastSeen: 1, current: false }],
    };
    const replies: Record<string, unknown> = {
      bootstrap: {
        version: HOSTILE,
        platform: "windows",
        servers: [server("p-x", "", HOSTILE)],
        status: status(),
        account: hostileAccount,
        startLang: null,
      },
      public_ip: { ip: HOSTILE, countryCode: null, city: null, org: null },
      get_protection: { killSwitch: true, blockAds: false, active: null },
      sync_account: hostileAccount,
    };
    const { app, root, events } = await mount(replies, HOSTILE);
    await act(async () => {
      events.get("vpn-status")!(status({ notice: HOSTILE }));
      await app.power(); // connects to the one country: the error's message is ours to show
    });
    expect(root.textContent).toContain(HOSTILE); // the error banner, as text
    await act(async () => root.querySelector<HTMLButtonElement>('[data-action="settings"]')!.click());
    expect(root.textContent).toContain(`Tunvexor ${HOSTILE}`);
    // markup taken as markup would have made elements with the payload's attributes
    expect(root.querySelectorAll("img, [onerror]")).toHaveLength(0);
    app.stop();
  });

  it("says the internet is paused, not that the real address shows, while the kill switch holds", async () => {
    const { app, root, events } = await mount(
      {
        bootstrap: { version: "1", platform: "windows", servers: [server("p-de", "de", "Germany")], status: status(), account: account(true), startLang: null },
        get_protection: { killSwitch: true, blockAds: false, active: true },
      },
      "offline",
    );
    expect(root.textContent).toContain("Websites can see your real IP address");
    await act(async () => events.get("vpn-status")!(status({ blocked: true, notice: "dropped" })));
    expect(root.textContent).toContain("Internet paused");
    expect(root.textContent).not.toContain("Websites can see your real IP address");
    app.stop();
    render(null, root);
  });

  it("checks privacy once the tunnel has settled, never while it is being opened or torn down", async () => {
    const phases: string[] = [];
    let app!: App;
    const mounted = await mount(
      {
        bootstrap: bootWith(status({ phase: "connected", serverId: "p-de", connectedAt: 1 })),
        privacy_check: () => {
          phases.push(`${app.state.status.phase}:${app.state.status.serverId}`);
          return REPORT;
        },
      },
      "offline",
    );
    app = mounted.app;
    const { root, events } = mounted;
    await act(async () => root.querySelector<HTMLButtonElement>('[data-action="privacy"]')!.click());
    const steps = [
      status({ phase: "connecting", serverId: "p-fr" }), // another country
      status({ phase: "connected", serverId: "p-fr", connectedAt: 2 }),
      status({ phase: "disconnecting", serverId: "p-fr" }),
      status(),
    ];
    for (const step of steps) {
      await act(async () => events.get("vpn-status")!(step));
      await settle();
    }
    expect(phases).toEqual(["connected:p-de", "connected:p-fr", "disconnected:null"]);
    expect(root.querySelector(".pc-score")?.textContent).toBe("2 of 4 protected");
    app.stop();
    render(null, root);
  });

  it("says only that the check failed when the first check fails", async () => {
    const { app, root } = await mount({ bootstrap: bootWith() }, "offline");
    await act(async () => root.querySelector<HTMLButtonElement>('[data-action="privacy"]')!.click());
    await settle();
    expect(root.querySelector(".pc-head")!.textContent).toBe("");
    expect(root.querySelector(".privacy .error-text")?.textContent).toBe(
      "The check could not run. Check your internet connection and try again.",
    );
    app.stop();
    render(null, root);
  });

  it("keeps the assistant panel working on an answer with actions of the wrong shape, and empties the input as the question goes", async () => {
    const ask = held();
    const { app, root } = await mount(
      {
        bootstrap: bootWith(),
        assistant_quota: { enabled: true, used: 0, limit: 20 },
        assistant_ask: ask.handler,
        scenario_stop: { rotation: null, offAt: null },
      },
      "offline",
    );
    await act(async () => app.openPanel("assistant"));
    const field = root.querySelector<HTMLTextAreaElement>(".assistant textarea")!;
    await act(async () => {
      field.value = "Stop everything";
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => void field.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true })));
    expect(field.value).toBe(""); // while the question is still being answered
    expect(root.querySelector(".typing")).not.toBeNull();

    await act(async () => ask.waiting[0].resolve({ reply: "Stopped.", refused: false, actions: [null, { type: "stop" }], used: 1, limit: 20 }));
    await settle();
    expect(root.querySelector(".typing")).toBeNull();
    expect([...root.querySelectorAll(".bubble-assistant")].map((e) => e.textContent)).toContain("Stopped.");
    expect([...root.querySelectorAll(".action-label")].map((e) => e.textContent!.trim())).toEqual(["Scenarios stopped"]);
    expect(app.state.error).toBeNull();
    expect(root.querySelector(".banner-error")).toBeNull();
    app.stop();
    render(null, root);
  });

  it("keeps a switch where the user put it while the change runs, and puts it back when it fails", async () => {
    const change = held();
    const { app, root } = await mount(
      { bootstrap: bootWith(), get_protection: { killSwitch: false, blockAds: false, active: null }, set_protection: change.handler },
      "offline",
    );
    await act(async () => app.openPanel("settings"));
    const killSwitch = () => root.querySelectorAll<HTMLInputElement>(".account .switch")[0];
    await act(async () => killSwitch().click());
    await settle();
    expect([killSwitch().checked, killSwitch().disabled]).toEqual([true, true]);
    await act(async () => change.waiting[0].reject({ code: null, message: "refused" }));
    await settle();
    expect([killSwitch().checked, killSwitch().disabled]).toEqual([false, false]);
    app.stop();
    render(null, root);
  });

  it("shows the info banner in the language switched to after it appeared", async () => {
    const { app, root, events } = await mount({ bootstrap: bootWith() }, "offline");
    await act(async () => events.get("vpn-status")!(status({ notice: "dropped" })));
    expect(root.querySelector(".banner-info p")?.textContent).toBe("The VPN connection was lost.");
    await act(async () => app.setLang("ru"));
    expect(root.querySelector(".banner-info p")?.textContent).toBe("VPN-соединение прервалось.");
    app.stop();
    render(null, root);
  });
});
