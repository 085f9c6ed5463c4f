// Download and upload speed from the service's byte counters, and how a speed is written.

import { formatNumber, text, type Lang } from "./texts";
import type { TrafficCounters } from "./types";

export interface Speed {
  down: number; // bits per second
  up: number;
}

interface Sample {
  rx: number;
  tx: number;
  atMs: number; // monotonic clock
}

/** Keeps the previous sample; a new one gives a speed when neither counter went down and >200 ms passed. */
export class SpeedMeter {
  private previous: Sample | null = null;

  reset(): void {
    this.previous = null;
  }

  sample(counters: TrafficCounters, atMs: number): Speed | null {
    const prev = this.previous;
    this.previous = { rx: counters.rx, tx: counters.tx, atMs };
    if (!prev) return null;
    const seconds = (atMs - prev.atMs) / 1000;
    if (counters.rx < prev.rx || counters.tx < prev.tx || seconds <= 0.2) return null;
    return {
      down: ((counters.rx - prev.rx) * 8) / seconds,
      up: ((counters.tx - prev.tx) * 8) / seconds,
    };
  }
}

/** A value and its unit: Mbit/s from 1,000,000 bit/s (one decimal below 100), else whole kbit/s. */
export function formatSpeed(lang: Lang, bitsPerSecond: number | null | undefined): { value: string; unit: string } {
  if (bitsPerSecond === null || bitsPerSecond === undefined || !Number.isFinite(bitsPerSecond)) {
    return { value: "–", unit: text(lang, "unit.mbit") };
  }
  if (bitsPerSecond >= 1_000_000) {
    const mbit = bitsPerSecond / 1_000_000;
    return { value: formatNumber(lang, mbit, mbit >= 100 ? 0 : 1), unit: text(lang, "unit.mbit") };
  }
  return { value: formatNumber(lang, Math.round(bitsPerSecond / 1000)), unit: text(lang, "unit.kbit") };
}
