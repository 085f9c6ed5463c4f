// @vitest-environment jsdom
import { render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import { App } from "./app";
import { Page, type TitleBarProps } from "./page";
import { memoryStorage } from "./storage";
import { account, server, status } from "./testdata";

const HOSTILE = '<img src=x onerror="window.__pwned=1">';

function TitleBar(p: TitleBarProps) {
  return (
    <header>
      <button type="button" data-action="privacy" onClick={p.onPrivacy} />
      <button type="button" data-action="settings" onClick={p.onSettings} />
    </header>
  );
}

// The page on an app whose commands answer from `replies` and fail with `failure` otherwise.
async function mount(replies: Record<string, unknown>, failure: string) {
  const events = new Map<string, (p: unknown) => void>();
  const app = new App({
    invoke: async (name) => {
      if (name in replies) return replies[name];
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
    expect(root.querySelectorAll("img")).toHaveLength(0);
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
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
});
