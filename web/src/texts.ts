// Text lookup by key in the UI language, error codes to texts, and the page's number and time formats.

import { en, type TextKey } from "./texts_en";
import { ru } from "./texts_ru";
import type { CommandError } from "./types";

export type Lang = "en" | "ru";
export type { TextKey };

export const TABLE: Record<Lang, Partial<Record<TextKey, string>>> = { en, ru };

export type Params = Record<string, string | number>;

/** The entry of `lang`, else the English one; each "{name}" placeholder is replaced once. */
export function text(lang: Lang, key: TextKey, params?: Params): string {
  let s = TABLE[lang][key] ?? en[key] ?? key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      // A function replacer, so a "$" in the value is taken literally.
      s = s.replace(`{${name}}`, () => String(value));
    }
  }
  return s;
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
