// The privacy panel's state: running checks in order, keeping the newest result with its context.

import { judge, sameContext, type CheckContext, type HomeValues, type PrivacyItem, type PrivacyReport, type TimeZones } from "./privacy";
import type { Lang } from "./texts";
import { Observable } from "./observable";
import type { Invoke, ProtectionState } from "./types";

export interface CheckState {
  running: boolean;
  failed: boolean;
  report: PrivacyReport | null;
  context: CheckContext | null;
}

export class PrivacyChecker extends Observable<CheckState> {
  private newest = 0;

  constructor(
    private readonly invoke: Invoke,
    private readonly onItems: (items: PrivacyItem[]) => void,
    private readonly env: { lang(): Lang; home(): HomeValues; zones?: TimeZones },
  ) {
    super({ running: false, failed: false, report: null, context: null });
  }

  /** Runs a check; only the newest check's answer applies and ends the running mark. */
  async run(context: CheckContext): Promise<void> {
    const id = ++this.newest;
    this.update({ running: true, failed: false });
    try {
      const report = (await this.invoke("privacy_check")) as PrivacyReport;
      if (id !== this.newest) return;
      this.update({ report, context, running: false });
      this.handOver();
    } catch {
      if (id !== this.newest) return;
      this.update({ failed: true, running: false });
    }
  }

  /** The lines of the stored result, or null while it belongs to another context. */
  items(current: CheckContext): PrivacyItem[] | null {
    const { report, context } = this.state;
    if (!report || !context || !sameContext(context, current)) return null;
    return judge(report, context, this.env.home(), this.env.lang(), this.env.zones);
  }

  /** A switch's reply replaces the report's protection, and the lines are judged again. */
  setProtection(protection: ProtectionState): void {
    if (!this.state.report) return;
    this.update({ report: { ...this.state.report, protection } });
    this.handOver();
  }

  private handOver(): void {
    const { report, context } = this.state;
    if (report && context) this.onItems(judge(report, context, this.env.home(), this.env.lang(), this.env.zones));
  }
}
