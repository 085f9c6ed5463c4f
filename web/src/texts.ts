// Text lookup by key in the UI language, error codes to texts, and the page's number and time formats.

import { en, type TextKey } from "./texts_en";
import { ru } from "./texts_ru";
import type { CommandError } from "./types";

export type Lang = "en" | "ru";
export type { TextKey };

/** An entry whose wording follows a count: one form per plural category of the language. */
export interface Plural {
  /** The placeholder holding the count. */
  by: string;
  one: string;
  few: string;
  many: string;
  /** When the count is not known (an empty value). */
  none?: string;
}

export type Entry = string | Plural;

export const TABLE: Record<Lang, Partial<Record<TextKey, Entry>>> = { en, ru };

export type Params = Record<string, string | number>;

const PLACEHOLDER = /\{(\w+)\}/g;

/** The entry of `lang`, else the English one; each "{name}" placeholder is replaced once. */
export function text(lang: Lang, key: TextKey, params?: Params): string {
  const entry = TABLE[lang][key] ?? en[key] ?? key;
  const s = typeof entry === "string" ? entry : pluralForm(lang, entry, params?.[entry.by]);
  if (!params) return s;
  // One pass over the entry, so a value that itself holds "{name}" is left as it is.
  const done = new Set<string>();
  return s.replace(PLACEHOLDER, (whole, name: string) => {
    if (done.has(name) || !Object.hasOwn(params, name)) return whole;
    done.add(name);
    return String(params[name]);
  });
}

const pluralRules = new Map<Lang, Intl.PluralRules>();

/** The form for `count`; a number already formatted for display counts by its digits. */
export function pluralForm(lang: Lang, entry: Plural, count: string | number | undefined): string {
  const n = typeof count === "number" ? count : Number(String(count ?? "").replace(/\D/g, "") || NaN);
  if (!Number.isFinite(n)) return entry.none ?? entry.many;
  let rules = pluralRules.get(lang);
  if (!rules) pluralRules.set(lang, (rules = new Intl.PluralRules(locale(lang))));
  const category = rules.select(n);
  return category === "one" ? entry.one : category === "few" ? entry.few : entry.many;
}

/** A text kept by its key where it has one, so it follows a later switch of language. */
export type Message = { key: TextKey } | { text: string };

export function messageText(lang: Lang, m: Message): string {
  return "key" in m ? text(lang, m.key) : m.text;
}

export function parseLang(value: string | null | undefined): Lang {
  return value === "ru" ? "ru" : "en";
}

export function locale(lang: Lang): string {
  return lang === "ru" ? "ru-RU" : "en-GB";
}

const ERROR_KEYS: Record<string, TextKey> = {
  premium_required: "err.premium_required",
  premium_activating: "err.premium_activating",
  device_limit: "err.device_limit",
  auth_failed: "err.auth",
  engine_missing: "err.engine_missing",
  failed: "err.failed",
  unavailable: "err.unavailable",
  not_found: "err.not_found",
  bad_number: "err.bad_number",
  offline: "err.offline",
  timeout: "err.no_answer",
};

/** A command's error as the user reads it: our own text for a known code, else the error's message. */
export function errorText(lang: Lang, err: CommandError, params: Params = {}): string {
  const key = Object.hasOwn(ERROR_KEYS, err.code ?? "") ? ERROR_KEYS[err.code!] : undefined;
  if (!key) return err.message;
  return text(lang, key, { max: 3, ...params });
}

const two = (n: number) => String(n).padStart(2, "0");

/** The time since `connectedAt` (seconds since 1970) as H:MM:SS with two-digit hours. */
export function formatElapsed(connectedAt: number, nowMs: number): string {
  const total = Math.max(0, Math.floor(nowMs / 1000 - connectedAt));
  const h = Math.floor(total / 3600);
  return `${two(h)}:${two(Math.floor((total % 3600) / 60))}:${two(total % 60)}`;
}

/** Seconds until `at` (seconds since 1970): M:SS below an hour, H:MM:SS from one hour up. */
export function formatCountdown(at: number, nowMs: number): string {
  const total = Math.max(0, Math.round(at - nowMs / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export function formatDate(lang: Lang, seconds: number): string {
  return new Intl.DateTimeFormat(locale(lang), {
    day: "2-digit",
    month: "2-digit",
    year: "numeric",
  }).format(new Date(seconds * 1000));
}

export function formatAccountNumber(number: string): string {
  return number.replace(/\s+/g, "").replace(/(.{4})(?=.)/g, "$1 ");
}

export function formatNumber(lang: Lang, n: number, fractionDigits = 0): string {
  return new Intl.NumberFormat(locale(lang), {
    minimumFractionDigits: fractionDigits,
    maximumFractionDigits: fractionDigits,
  }).format(n);
}
