import { describe, expect, it } from "vitest";
import { en } from "./texts_en";
import { ru } from "./texts_ru";
import { errorText, formatAccountNumber, formatCountdown, formatDate, formatElapsed, text, TABLE } from "./texts";

const KEYS = `status.protected status.connecting status.disconnecting status.unprotected sub.connected sub.connecting
sub.disconnecting sub.unprotected timer.connecting timer.idle power.connect power.disconnect power.cancel ip.label speed.down
speed.up unit.mbit unit.kbit ip.checking ip.unknown btn.refresh btn.otherCountry btn.dismiss btn.close btn.ok btn.checking
btn.copy btn.copied btn.signin btn.cancel btn.quit info.planEnded info.dropped pc.title pc.checking pc.again pc.score pc.askAi
pc.askAiText pc.failed pc.ip.okTitle pc.ip.ok pc.ip.offTitle pc.ip.pausedTitle pc.ip.paused pc.ip.off pc.ip.leakTitle pc.ip.leak
pc.v6.okTitle pc.v6.ok pc.v6.none pc.v6.leakTitle pc.v6.leak pc.v6.off pc.dns.title pc.dns.okTitle pc.dns.ok pc.dns.locked
pc.dns.leakTitle pc.dns.leak pc.dns.visible pc.dns.noTest pc.tz.okTitle pc.tz.ok pc.tz.diffTitle pc.tz.diff pc.ks.onTitle pc.ks.on
pc.ks.offTitle pc.ks.off pc.ads.onTitle pc.ads.on pc.ads.next pc.ads.readyTitle pc.ads.idle pc.ads.count pc.ads.offTitle pc.ads.off
pc.fp.title pc.fp.text prot.title prot.killSwitch prot.killSwitchHint prot.blockAds prot.blockAdsHint prot.ipv6 prot.check
title.privacy ks.blocked ks.reconnect ks.turnOff info.reconnecting ai.act.protect.ksOn ai.act.protect.ksOff ai.act.protect.adsOn
ai.act.protect.adsOff ai.screen.privacy ai.title ai.open ai.openHint ai.placeholder ai.send ai.newChat ai.left ai.hello ai.s1 ai.s2
ai.s3 ai.s4 ai.limit ai.off ai.error ai.waitVpn ai.refused ai.act.connect ai.act.disconnect ai.act.rotate ai.act.timer ai.act.stop
ai.act.open ai.screen.countries ai.screen.account ai.screen.devices scn.rotate scn.next scn.off scn.stop scn.cancel info.timerOff
loc.choose loc.count loc.change tier.premium picker.title picker.search picker.empty badge.connected badge.selected settings.title
devices.title devices.count devices.this devices.remove devices.lastSeen devices.hint btn.manageDevices err.device_limit plan.premium
plan.none plan.until settings.offline account.title account.hint account.pending account.have account.delete account.input
lang.title about.title about.desktop title.settings title.minimize title.close fatal.browser err.premium_required
err.premium_activating err.auth err.no_answer err.engine_missing err.failed err.unavailable err.not_found err.bad_number
err.offline`.split(/\s+/);

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("text table", () => {
  it("holds the 174 keys in both languages, with the same placeholders", () => {
    expect(new Set(KEYS).size).toBe(174);
    for (const key of KEYS) {
      expect(en, key).toHaveProperty([key]);
      expect(ru, key).toHaveProperty([key]);
    }
    expect(Object.keys(ru).sort()).toEqual(Object.keys(en).sort());
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      expect(placeholders(ru[key]!), key).toEqual(placeholders(en[key]));
    }
  });

  it("translates rather than copies the English", () => {
    const sameInBoth = new Set(["pc.dns.title"]);
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      if (sameInBoth.has(key)) continue;
      expect(ru[key], key).not.toBe(en[key]);
      expect(ru[key], key).toMatch(/[а-яё]/i);
    }
  });

  it("falls back to English for a missing Russian entry and replaces a placeholder once", () => {
    const saved = TABLE.ru["btn.ok"];
    delete TABLE.ru["btn.ok"];
    try {
      expect(text("ru", "btn.ok")).toBe("OK");
    } finally {
      TABLE.ru["btn.ok"] = saved;
    }
    TABLE.en["loc.count"] = "{n} and {n}";
    try {
      expect(text("en", "loc.count", { n: 3 })).toBe("3 and {n}");
    } finally {
      TABLE.en["loc.count"] = en["loc.count"];
    }
    expect(text("en", "sub.connected", { name: "$& $1" })).toBe("Connected: $& $1");
    expect(text("ru", "status.protected")).toBe("Защищено");
  });

  it.each([
    [null, "Raw message", "Raw message"],
    ["", "Raw message", "Raw message"],
    ["something_new", "Raw message", "Raw message"],
    ["toString", "Raw message", "Raw message"],
    ["timeout", "x", en["err.no_answer"]],
    ["auth_failed", "x", en["err.auth"]],
    ["device_limit", "x", "Your plan is already used on 3 devices. Remove one to use it on this device."],
  ])("maps the error code %s", (code, message, expected) => {
    expect(errorText("en", { code, message })).toBe(expected);
  });

  it("gives the device maximum the caller passes", () => {
    expect(errorText("en", { code: "device_limit", message: "" }, { max: 5 })).toContain("on 5 devices");
  });
});

describe("formats", () => {
  it.each([
    [0, "00:00"],
    [5, "00:05"],
    [59 * 60 + 5, "59:05"],
    [3723, "1:02:03"],
    [-10, "00:00"],
  ])("countdown of %i s", (seconds, expected) => {
    const now = 1_000_000;
    const expectedShort = expected.replace(/^0(?=\d:)/, "");
    expect(formatCountdown(now + seconds, now * 1000)).toBe(expectedShort);
  });

  it("rounds a countdown to whole seconds", () => {
    expect(formatCountdown(100, 98_400)).toBe("0:02");
  });

  it("writes the connected time with two-digit parts, never below zero", () => {
    expect(formatElapsed(1000, 1000_000 + 3723_000)).toBe("01:02:03");
    expect(formatElapsed(1000, 1000_000 + 100 * 3600_000)).toBe("100:00:00");
    expect(formatElapsed(2000, 1000_000)).toBe("00:00:00");
  });

  it("writes dates by the language", () => {
    const t = Date.UTC(2026, 2, 5, 12) / 1000;
    expect(formatDate("en", t)).toBe("05/03/2026");
    expect(formatDate("ru", t)).toBe("05.03.2026");
  });

  it("groups an account number by four", () => {
    expect(formatAccountNumber("1234567812345678")).toBe("1234 5678 1234 5678");
    expect(formatAccountNumber("123456")).toBe("1234 56");
  });
});
