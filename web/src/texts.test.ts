import { describe, expect, it } from "vitest";
import { en } from "./texts_en";
import { ru } from "./texts_ru";
import { errorText, formatAccountNumber, formatCountdown, formatDate, formatElapsed, formatNumber, text, TABLE, type Entry } from "./texts";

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
/** The forms of an entry: itself, or each form of a plural one. */
const forms = (e: Entry): string[] => (typeof e === "string" ? [e] : [e.one, e.few, e.many]);

describe("text table", () => {
  it("holds the 174 keys in both languages, with the same placeholders", () => {
    expect(new Set(KEYS).size).toBe(174);
    for (const key of KEYS) {
      expect(en, key).toHaveProperty([key]);
      expect(ru, key).toHaveProperty([key]);
    }
    expect(Object.keys(ru).sort()).toEqual(Object.keys(en).sort());
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      const entry = ru[key]!;
      for (const form of forms(entry)) expect(placeholders(form), key).toEqual(placeholders(en[key]));
      // the form for an unknown count leaves the count out
      if (typeof entry !== "string" && entry.none !== undefined) {
        expect(placeholders(entry.none), key).toEqual(placeholders(en[key]).filter((p) => p !== entry.by));
      }
    }
  });

  it("translates rather than copies the English", () => {
    const sameInBoth = new Set(["pc.dns.title"]);
    for (const key of Object.keys(en) as (keyof typeof en)[]) {
      if (sameInBoth.has(key)) continue;
      for (const form of forms(ru[key]!)) {
        expect(form, key).not.toBe(en[key]);
        expect(form, key).toMatch(/[а-яё]/i);
      }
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
    const count = TABLE.en["loc.count"];
    TABLE.en["loc.count"] = "{n} and {n}";
    try {
      expect(text("en", "loc.count", { n: 3 })).toBe("3 and {n}");
    } finally {
      TABLE.en["loc.count"] = count;
    }
    expect(text("en", "sub.connected", { name: "$& $1" })).toBe("Connected: $& $1");
  });

  it("replaces every placeholder in one pass, never inside a value", () => {
    // the address comes from an outside service: a "{place}" in it stays as it came
    expect(text("en", "pc.ip.ok", { ip: "{place}", place: "Germany" })).toBe("Websites see {place} · Germany");
    expect(text("ru", "pc.tz.diff", { mine: "{theirs}", theirs: "UTC+1", place: "{mine}" })).toBe(
      "Часовой пояс компьютера — {theirs}, а в стране VPN ({mine}) — UTC+1. По этой разнице сайты могут понять, что вы пользуетесь VPN.",
    );
  });

  it.each([
    ["status.protected", "Защищено"],
    ["status.connecting", "Подключение…"],
    ["status.unprotected", "Не защищено"],
    ["power.connect", "Подключить VPN"],
    ["title.close", "Свернуть в трей (VPN продолжит работать)"],
    ["btn.quit", "Выйти из программы (VPN отключится)"],
    ["err.offline", "Нет связи с сервером. Проверьте интернет."],
  ] as const)("keeps the given Russian %s", (key, expected) => {
    expect(ru[key]).toBe(expected);
  });

  it.each([
    [1, "1 страна", "На сегодня остался 1 вопрос из 20", "Вы уже задали 1 вопрос — это лимит на сегодня."],
    [2, "2 страны", "На сегодня осталось 2 вопроса из 20", "Вы уже задали 2 вопроса — это лимит на сегодня."],
    [5, "5 стран", "На сегодня осталось 5 вопросов из 20", "Вы уже задали 5 вопросов — это лимит на сегодня."],
    [11, "11 стран", "На сегодня осталось 11 вопросов из 20", "Вы уже задали 11 вопросов — это лимит на сегодня."],
    [21, "21 страна", "На сегодня остался 21 вопрос из 20", "Вы уже задали 21 вопрос — это лимит на сегодня."],
    [22, "22 страны", "На сегодня осталось 22 вопроса из 20", "Вы уже задали 22 вопроса — это лимит на сегодня."],
    [25, "25 стран", "На сегодня осталось 25 вопросов из 20", "Вы уже задали 25 вопросов — это лимит на сегодня."],
    [101, "101 страна", "На сегодня остался 101 вопрос из 20", "Вы уже задали 101 вопрос — это лимит на сегодня."],
  ])("agrees the Russian noun with %i", (n, countries, left, limit) => {
    expect(text("ru", "loc.count", { n })).toBe(countries);
    expect(text("ru", "ai.left", { n, limit: 20 })).toBe(left);
    expect(text("ru", "ai.limit", { limit: n })).toBe(`${limit} Новые можно будет задать завтра.`);
    expect(text("ru", "devices.hint", { max: n })).toContain(n % 10 === 1 && n % 100 !== 11 ? `на ${n} устройстве.` : `на ${n} устройствах.`);
  });

  it("counts a number formatted with digit grouping by its digits, and words an unknown count without it", () => {
    expect(text("ru", "pc.ads.count", { n: formatNumber("ru", 1221) })).toBe(
      "Реклама, трекеры и опасные сайты блокируются: за это подключение остановлен 1\u00a0221 запрос.",
    );
    expect(text("ru", "ai.limit", { limit: "" })).toBe("Вопросы на сегодня закончились. Новые можно будет задать завтра.");
    expect(text("en", "loc.count", { n: 1 })).toBe("1 countries"); // the English entry has one form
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
    [0, "0:00"],
    [5, "0:05"],
    [59 * 60 + 5, "59:05"],
    [3600, "1:00:00"],
    [3723, "1:02:03"],
    [-10, "0:00"],
  ])("countdown of %i s", (seconds, expected) => {
    const now = 1_000_000;
    expect(formatCountdown(now + seconds, now * 1000)).toBe(expected);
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
