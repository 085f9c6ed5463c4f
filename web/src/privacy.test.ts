import { describe, expect, it } from "vitest";
import { formatOffset, judge, parseGmtOffset, score, zoneOffset, type PrivacyReport, type TimeZones } from "./privacy";

const report = (patch: Partial<PrivacyReport> = {}): PrivacyReport => ({
  ip: "198.51.100.7",
  ipCountry: "de",
  ipTimezone: "Europe/Berlin",
  ipv6: null,
  dns: [{ ip: "198.51.100.53", country: "de", countryName: "Germany", isp: "AS64501 Tunnel Hosting" }],
  protection: { killSwitch: true, blockAds: true, active: { blocked: false, killSwitch: true, ipv6Guard: true, blockAds: true, adsBlocked: 1234 } },
  ...patch,
});
const on = { connected: true, vpnCountry: "de" };
const off = { connected: false, vpnCountry: null };
const home = { ip: "203.0.113.5", country: "nl", org: "AS64500 Home ISP" };
const zones = (mine: number | null, theirs: number | null): TimeZones => ({ mine: () => mine, of: () => theirs });
const line = (items: ReturnType<typeof judge>, id: string) => items.find((i) => i.id === id);

describe("privacy judgement", () => {
  it("judges a clean connected report as all protected", () => {
    const items = judge(report(), on, home, "en", zones(60, 60));
    expect(items.map((i) => [i.id, i.state])).toEqual([
      ["ip", "ok"],
      ["ipv6", "ok"],
      ["dns", "ok"],
      ["tz", "ok"],
      ["killSwitch", "ok"],
      ["blockAds", "ok"],
      ["fingerprint", "info"],
    ]);
    expect(line(items, "ip")!.detail).toBe("Websites see 198.51.100.7 · Germany");
    expect(line(items, "dns")!.detail).toBe("Site names are looked up through the VPN: Germany.");
    expect(line(items, "tz")!.detail).toBe("Your computer's time zone (UTC+1) matches the VPN location.");
    expect(line(items, "blockAds")!.detail).toBe("Ads, trackers and dangerous sites are blocked: 1,234 requests stopped on this connection.");
    expect(score(items)).toEqual({ ok: 6, total: 6, badge: "good" });
  });

  it.each([
    ["paused by the kill switch", report({ protection: { killSwitch: true, blockAds: false, active: { blocked: true, killSwitch: true, ipv6Guard: true, blockAds: false, adsBlocked: 0 } } }), off, "ok", "Internet paused"],
    ["the home address while connected", report({ ip: "203.0.113.5" }), on, "bad", "Real IP visible"],
    ["disconnected", report({ ip: "203.0.113.5", ipCountry: "nl" }), off, "bad", "Your real IP is visible"],
    ["connected, no address found", report({ ip: null, ipCountry: null }), on, "info", "Your IP"],
    ["disconnected, no address found", report({ ip: null, ipCountry: null }), off, "bad", "Your real IP is visible"],
  ])("address line: %s", (_, r, ctx, state, title) => {
    const ip = line(judge(r, ctx, home, "en", zones(60, 60)), "ip")!;
    expect([ip.state, ip.title]).toEqual([state, title]);
  });

  it.each([
    ["same network number as home", { country: "de", isp: "as64500 Home ISP" }, on, "bad", "Your internet provider still sees which sites you open: Home ISP (Germany)."],
    ["home country while the VPN is elsewhere", { country: "nl", isp: "AS7 Other" }, on, "bad", "Your internet provider still sees which sites you open: Other (Netherlands)."],
    ["another network, another country", { country: "fr", isp: "AS7 Other" }, on, "ok", "Site names are looked up through the VPN: France."],
    ["disconnected lists the providers", { country: "", isp: "AS7" }, off, "info", "Your internet provider sees which sites you open: ?."],
  ])("DNS: %s", (_, entry, ctx, state, detail) => {
    const r = report({ dns: [{ ip: "192.0.2.53", countryName: "", ...entry }] });
    const dns = line(judge(r, ctx, home, "en", zones(60, 60)), "dns")!;
    expect([dns.state, dns.detail]).toEqual([state, detail]);
  });

  it("lets nothing leak without home values, and never counts a DNS test that did not run", () => {
    const r = report({ dns: [{ ip: "192.0.2.53", country: "nl", countryName: "Netherlands", isp: "AS64500 Home ISP" }] });
    expect(line(judge(r, on, { ip: null, country: null, org: null }, "en"), "dns")!.state).toBe("ok");
    const failed = judge(report({ dns: null }), on, home, "en", zones(60, 60));
    expect(line(failed, "dns")).toMatchObject({ state: "info", detail: "The DNS test could not run right now." });
    expect(score(failed)).toEqual({ ok: 5, total: 5, badge: "good" });
    expect(line(judge(report({ dns: [] }), on, home, "en"), "dns")!.detail).toBe("Site names are looked up only through the VPN.");
  });

  it("warns on a different time zone and leaves the line out when an offset is unknown", () => {
    const items = judge(report(), on, home, "en", zones(-180, 330));
    expect(line(items, "tz")).toMatchObject({ state: "warn", detail: "Your computer is set to UTC\u22123, Germany is UTC+5:30. Websites can tell from this that you use a VPN." });
    expect(line(judge(report(), on, home, "en", zones(60, null)), "tz")).toBeUndefined();
    expect(line(judge(report(), off, home, "en", zones(0, 60)), "tz")).toBeUndefined();
  });

  it("scores fair with one line short and poor with more", () => {
    const one = judge(report({ ipv6: "2001:db8::1" }), on, home, "en", zones(60, 60));
    expect(score(one).badge).toBe("fair");
    const two = judge(report({ ipv6: "2001:db8::1", protection: { killSwitch: false, blockAds: false, active: null } }), on, home, "en", zones(60, 60));
    expect(score(two)).toEqual({ ok: 3, total: 6, badge: "poor" });
    expect(line(two, "blockAds")!.detail).toBe("Turn on to block ads, trackers and dangerous sites.");
  });

  it.each([
    ["connected", on, "Turns on with the next connection."],
    ["disconnected", off, "Ads, trackers and dangerous sites are blocked while the VPN is connected."],
  ])("ad blocking set but not active in the service, %s", (_, ctx, detail) => {
    const r = report({ protection: { killSwitch: true, blockAds: true, active: null } });
    expect(line(judge(r, ctx, home, "en"), "blockAds")!.detail).toBe(detail);
  });
});

describe("time-zone offsets", () => {
  it.each([
    ["GMT", 0],
    ["GMT+5", 300],
    ["GMT+05:30", 330],
    ["GMT-3", -180],
    ["GMT+0545", 345],
    ["UTC+1", null],
  ])("reads %s", (label, minutes) => expect(parseGmtOffset(label)).toBe(minutes));

  it.each([
    [330, "UTC+5:30"],
    [-180, "UTC\u22123"],
    [0, "UTC+0"],
    [-570, "UTC\u22129:30"],
  ])("writes %i minutes", (minutes, expected) => expect(formatOffset(minutes)).toBe(expected));

  it("takes zone offsets from the engine's time-zone data", () => {
    const winter = new Date(Date.UTC(2026, 0, 15));
    expect(zoneOffset("Asia/Kolkata", winter)).toBe(330);
    expect(zoneOffset("America/Sao_Paulo", winter)).toBe(-180);
    expect(zoneOffset("Europe/Berlin", winter)).toBe(60);
    expect(zoneOffset("Not/AZone", winter)).toBeNull();
  });
});
