import { describe, expect, it } from "vitest";
import { buildCountries } from "./countries";
import { pickTickCountry } from "./scenario";
import { formatSpeed, SpeedMeter } from "./speed";
import { HomeWatch, noticeInfo, StatusKeeper } from "./status";
import { messageText } from "./texts";
import { server, status } from "./testdata";
import type { Phase } from "./types";

describe("speed", () => {
  it("measures from the previous sample and skips counters that went down or samples too close", () => {
    const m = new SpeedMeter();
    expect(m.sample({ rx: 0, tx: 0 }, 0)).toBeNull();
    expect(m.sample({ rx: 125_000, tx: 12_500 }, 1000)).toEqual({ down: 1_000_000, up: 100_000 });
    expect(m.sample({ rx: 200_000, tx: 20_000 }, 1100)).toBeNull(); // 100 ms: too close
    expect(m.sample({ rx: 10, tx: 10 }, 2100)).toBeNull(); // a new tunnel's counters
    expect(m.sample({ rx: 10 + 250_000, tx: 10 }, 4100)).toEqual({ down: 1_000_000, up: 0 });
  });

  it.each([
    ["en", null, "–", "Mbit/s"],
    ["en", 999_499, "999", "kbit/s"],
    ["en", 1_000_000, "1.0", "Mbit/s"],
    ["en", 12_345_678, "12.3", "Mbit/s"],
    ["en", 150_000_000, "150", "Mbit/s"],
    ["ru", 12_345_678, "12,3", "Мбит/с"],
    ["ru", 1_234_567_890, "1\u00a0235", "Мбит/с"],
  ] as const)("%s %s bit/s", (lang, bps, value, unit) => {
    expect(formatSpeed(lang, bps)).toEqual({ value, unit });
  });
});

describe("scenario tick", () => {
  const list = buildCountries(
    [server("p-de", "de"), server("p-fr", "fr"), server("p-it", "it"), server("p-nl", "nl")],
    "en",
  );
  const pick = (step: number, countries: string[], order: string, phase: Phase = "disconnected", serverId: string | null = null, premium = true) =>
    pickTickCountry({ step, countries, order }, list, premium, phase, serverId, () => 0)?.code ?? null;

  it.each([
    ["in order, step 5 over three codes", 5, ["it", "de", "fr"], "in_order", "disconnected", null, true, "fr"],
    ["codes not listed are dropped", 1, ["zz", "it", "nl"], "in_order", "disconnected", null, true, "nl"],
    ["all countries when the tick names none", 2, [], "in_order", "connected", "p-de", true, "it"],
    ["random with only the connected one keeps it", 0, ["de"], "random", "connected", "p-de", true, "de"],
    ["ignored while connecting", 0, [], "in_order", "connecting", null, true, null],
    ["ignored while disconnecting", 0, [], "in_order", "disconnecting", null, true, null],
    ["nothing without premium", 0, [], "in_order", "disconnected", null, false, null],
    ["nothing when no code is listed", 0, ["zz"], "in_order", "disconnected", null, true, null],
  ] as const)("%s", (_, step, codes, order, phase, serverId, premium, expected) => {
    expect(pick(step, [...codes], order, phase, serverId, premium)).toBe(expected);
  });
});

describe("scenario tick at random", () => {
  const list = buildCountries(
    [server("p-de", "de"), server("p-fr", "fr"), server("p-it", "it"), server("p-nl", "nl")],
    "en",
  );
  it.each([
    ["p-de", 0, "fr"],
    ["p-de", 0.4, "it"],
    ["p-de", 0.99, "nl"],
    ["p-it", 0, "fr"], // the list is sorted by name: France, Germany, Italy, Netherlands
    ["p-it", 0.5, "de"],
    ["p-it", 0.7, "nl"],
  ])("connected to %s, draw %d: %s", (serverId, draw, expected) => {
    const tick = { step: 0, countries: [], order: "random" };
    expect(pickTickCountry(tick, list, true, "connected", serverId, () => draw)?.code).toBe(expected);
  });

  it("never picks the connected country while another is left", () => {
    const tick = { step: 0, countries: ["nl", "fr", "de"], order: "random" };
    const picked = new Set<string>();
    for (let i = 0; i < 100; i++) picked.add(pickTickCountry(tick, list, true, "connected", "p-fr", () => i / 100)!.code);
    expect([...picked].sort()).toEqual(["de", "nl"]);
  });
});

describe("status", () => {
  it("drops a reading when a newer status arrived after it was asked for", () => {
    const keeper = new StatusKeeper(status());
    const staleToken = keeper.token();
    keeper.apply(status({ phase: "connecting", serverId: "p-de" })); // the page's own or an event
    expect(keeper.applyReading(status(), staleToken)).toBe(false);
    expect(keeper.status.phase).toBe("connecting");
    const fresh = keeper.token();
    expect(keeper.applyReading(status({ phase: "connected", serverId: "p-de" }), fresh)).toBe(true);
    expect(keeper.status.phase).toBe("connected");
  });

  it.each([
    ["dropped", status(), status({ notice: "dropped" }), "The VPN connection was lost."],
    ["plan ended", status({ phase: "connected" }), status({ notice: "plan_ended" }), "Your plan has ended, so the VPN was turned off. Choose a plan to connect again."],
    ["another notice as it stands", status(), status({ notice: "maintenance soon" }), "maintenance soon"],
    ["no change, no text", status({ notice: "dropped" }), status({ notice: "dropped" }), null],
    ["no notice, no text", status({ phase: "connected" }), status(), null],
  ])("notice: %s", (_, previous, next, expected) => {
    const info = noticeInfo(previous, next);
    expect(info && messageText("en", info)).toBe(expected);
  });

  it("takes the home address only from a lookup sent and answered while disconnected, once bootstrap has answered", () => {
    const down = status();
    const answered = (watch: HomeWatch<string>, token: number | null, ip: string, now = down) => {
      watch.answer(token, ip);
      return watch.take(now);
    };

    const first = new HomeWatch<string>();
    expect(answered(first, first.begin(down), "203.0.113.5")).toBeNull(); // before bootstrap: not sure yet
    first.observe(down); // bootstrap: disconnected
    first.markReady();
    expect(first.take(down)).toBe("203.0.113.5"); // the first lookup counts
    expect(first.take(down)).toBeNull(); // once

    const tunnelUp = new HomeWatch<string>();
    const early = tunnelUp.begin(down);
    tunnelUp.observe(status({ phase: "connected", serverId: "p-de" })); // bootstrap: a tunnel is up
    tunnelUp.markReady();
    expect(answered(tunnelUp, early, "198.51.100.9")).toBeNull();
    expect(tunnelUp.begin(status({ phase: "connected" }))).toBeNull();

    tunnelUp.observe(status({ notice: "dropped" })); // dropped: the next lookup sees the real address
    expect(answered(tunnelUp, tunnelUp.begin(down), "203.0.113.5")).toBe("203.0.113.5");

    const crossed = tunnelUp.begin(down);
    tunnelUp.observe(status({ phase: "connecting" }));
    tunnelUp.observe(down);
    expect(answered(tunnelUp, crossed, "198.51.100.9")).toBeNull(); // a tunnel came and went while it was asked
    expect(tunnelUp.begin(status({ blocked: true }))).toBeNull();
  });
});
