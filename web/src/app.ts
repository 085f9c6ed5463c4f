// The page's state and everything that changes it: the start sequence, the timers, events and user actions.

import { snapshot } from "./assistant";
import { Chat, type ChatHost } from "./chat";
import { PrivacyChecker } from "./checker";
import { buildCountries, chooseSelection, countryOfServer, type CountryEntry } from "./countries";
import type { CheckContext, HomeValues, PrivacyItem } from "./privacy";
import { runConnect, type ConnectContext } from "./connect";
import { pickTickCountry } from "./scenario";
import { SpeedMeter, type Speed } from "./speed";
import { connectionKey, HomeWatch, noticeInfo, StatusKeeper } from "./status";
import { Observable } from "./observable";
import { KEYS, type Store } from "./storage";
import { errorText, parseLang, text, type Lang, type Message } from "./texts";
import {
  DISCONNECTED,
  toCommandError,
  type AccountView,
  type BootstrapReply,
  type CommandError,
  type Invoke,
  type Listen,
  type ProtectionState,
  type PublicIpInfo,
  type ScenarioState,
  type ScenarioTick,
  type Server,
  type TrafficCounters,
  type VpnStatus,
} from "./types";

export type ProtectionChange = Partial<Pick<ProtectionState, "killSwitch" | "blockAds">>;

/** What a switch shows: the change under way, else the state. */
export function switchOn(state: Pick<ProtectionState, "killSwitch" | "blockAds">, change: ProtectionChange | null, key: keyof ProtectionChange): boolean {
  return change?.[key] ?? state[key];
}

export type Panel = "countries" | "assistant" | "privacy" | "settings" | null;

export interface PageState {
  lang: Lang;
  ready: boolean;
  fatal: string | null;
  version: string;
  platform: string;
  servers: Server[];
  countries: CountryEntry[];
  status: VpnStatus;
  account: AccountView;
  selected: string | null;
  publicIp: PublicIpInfo | null;
  ipChecking: boolean;
  error: CommandError | null;
  /** Kept by key, so a switch of language also translates the banner. */
  info: Message | null;
  panel: Panel;
  connectingSince: number | null;
  scenarios: ScenarioState;
  protection: ProtectionState | null;
  /** The switch change under way: the switch shows it until the reply (or a failure) comes. */
  protectionChange: ProtectionChange | null;
  speed: Speed | null;
  privacyItems: PrivacyItem[] | null;
  pendingQuestion: string | null;
  focusDevices: boolean;
  /** The page's clock, moved on by the re-render timers. */
  now: number;
}

export const TIMERS = {
  statusMs: 4_000,
  accountMs: 600_000,
  publicIpMs: 60_000,
  trafficMs: 1_000,
  clockMs: 1_000,
  addressSettleMs: 1_200,
  dropReconnectMs: 1_500,
};

export interface Environment {
  invoke: Invoke;
  listen: Listen;
  storage: Store;
  nowMs?: () => number;
  monotonicMs?: () => number;
  random?: () => number;
  setDocumentLang?: (lang: Lang) => void;
}

const EMPTY_ACCOUNT: AccountView = {
  number: null,
  premium: false,
  premiumUntil: null,
  online: true,
  deviceLimit: false,
  maxDevices: 3,
  devices: [],
  assistant: false,
};

type Timer = ReturnType<typeof setTimeout>;

function initialState(env: Environment): PageState {
  return {
    lang: parseLang(env.storage.get(KEYS.lang)),
    ready: false,
    fatal: null,
    version: "",
    platform: "",
    servers: [],
    countries: [],
    status: { ...DISCONNECTED },
    account: { ...EMPTY_ACCOUNT },
    selected: null,
    publicIp: null,
    ipChecking: true,
    error: null,
    info: null,
    panel: null,
    connectingSince: null,
    scenarios: { rotation: null, offAt: null },
    protection: null,
    protectionChange: null,
    speed: null,
    privacyItems: null,
    pendingQuestion: null,
    focusDevices: false,
    now: (env.nowMs ?? Date.now)(),
  };
}

export class App extends Observable<PageState> {
  private readonly keeper = new StatusKeeper({ ...DISCONNECTED });
  private readonly home = new HomeWatch<PublicIpInfo>();
  private readonly meter = new SpeedMeter();
  private readonly nowMs: () => number;
  private readonly monoMs: () => number;
  private trafficTimer: Timer | null = null;
  private clockTimer: Timer | null = null;
  private addressTimer: Timer | null = null;
  private dropTimer: Timer | null = null;
  private intervals: Timer[] = [];
  private lastKey = connectionKey(DISCONNECTED);
  private passedBusy = false;
  /** Moves on whenever the connection changes, so an address answer from before does not apply. */
  private addressEpoch = 0;
  private addressRequests = 0;
  private phaseChangedAtMs = 0;
  readonly chat: Chat;
  readonly checker: PrivacyChecker;

  constructor(private readonly env: Environment) {
    super(initialState(env));
    this.nowMs = env.nowMs ?? Date.now;
    this.monoMs = env.monotonicMs ?? (() => performance.now());
    this.phaseChangedAtMs = this.monoMs();
    this.chat = new Chat(this.chatHost());
    this.checker = new PrivacyChecker(env.invoke, (items) => this.update({ privacyItems: items }), {
      lang: () => this.state.lang,
      home: () => this.homeValues(),
    });
  }

  // ---- observation -------------------------------------------------------------------------

  t = (key: Parameters<typeof text>[1], params?: Parameters<typeof text>[2]) => text(this.state.lang, key, params);

  selectedCountry(): CountryEntry | undefined {
    return this.state.countries.find((c) => c.key === this.state.selected);
  }

  // ---- start -------------------------------------------------------------------------------

  start(): void {
    const { invoke, listen } = this.env;
    this.env.setDocumentLang?.(this.state.lang);
    void this.refreshPublicIp();
    invoke("scenario_get").then(
      (s) => this.setScenarios(s as ScenarioState),
      () => {},
    );
    listen("vpn-status", (payload) => this.applyStatus(payload as VpnStatus));
    listen("scenarios", (payload) => this.setScenarios(payload as ScenarioState));
    listen("scenario-tick", (payload) => void this.onScenarioTick(payload as ScenarioTick));
    listen("scenario-off", () => this.update({ info: { key: "info.timerOff" } }));
    const statusToken = this.keeper.token();
    invoke("bootstrap").then(
      (reply) => this.onBootstrap(reply as BootstrapReply, statusToken),
      (reason) => this.update({ fatal: toCommandError(reason).message }),
    );
    this.intervals.push(
      setInterval(() => void this.pollStatus(), TIMERS.statusMs),
      setInterval(() => void this.syncAccount(), TIMERS.accountMs),
      setInterval(() => void this.refreshPublicIp(), TIMERS.publicIpMs),
    );
  }

  /** Stops every timer (tests; the real page lives as long as the window). */
  stop(): void {
    for (const id of this.intervals) clearInterval(id);
    this.intervals = [];
    for (const t of [this.trafficTimer, this.clockTimer]) if (t) clearInterval(t);
    for (const t of [this.addressTimer, this.dropTimer]) if (t) clearTimeout(t);
    this.trafficTimer = this.clockTimer = this.addressTimer = this.dropTimer = null;
  }

  private onBootstrap(reply: BootstrapReply, statusToken: number): void {
    const { invoke } = this.env;
    this.update({
      version: reply.version,
      platform: reply.platform,
      account: reply.account,
      ready: true,
    });
    this.setServers(reply.servers);
    this.applyReading(reply.status, statusToken);
    this.home.markReady();
    this.rememberHome();
    invoke("get_protection").then(
      (p) => this.update({ protection: p as ProtectionState }),
      () => {},
    );
    if ((reply.startLang === "en" || reply.startLang === "ru") && reply.startLang !== this.state.lang) {
      this.switchLang(reply.startLang);
    }
    invoke("set_language", { lang: this.state.lang }).catch(() => {});
    void this.syncAccount();
    invoke("refresh_servers").then(
      (servers) => this.setServers(servers as Server[]),
      () => {},
    );
  }

  // ---- status ------------------------------------------------------------------------------

  /** A status from an event, a command's reply or the page itself. */
  applyStatus(status: VpnStatus): void {
    const previous = this.keeper.status;
    this.keeper.apply(status);
    this.home.observe(status);
    this.onStatusChanged(previous, status);
  }

  /** A status read with `token` in hand: it applies only when no newer status came in meanwhile. */
  applyReading(status: VpnStatus, token: number): void {
    const previous = this.keeper.status;
    if (!this.keeper.applyReading(status, token)) return;
    this.home.observe(status);
    this.onStatusChanged(previous, status);
  }

  async pollStatus(): Promise<void> {
    const token = this.keeper.token();
    try {
      this.applyReading((await this.env.invoke("get_status")) as VpnStatus, token);
    } catch {
      // a failed poll leaves the status as it was
    }
  }

  private onStatusChanged(previous: VpnStatus, status: VpnStatus): void {
    const patch: Partial<PageState> = { status };
    if (previous.phase !== status.phase) this.phaseChangedAtMs = this.monoMs();
    const now = this.nowMs();
    if (status.phase === "connecting") {
      if (previous.phase !== "connecting" || this.state.connectingSince === null) {
        patch.connectingSince = this.state.connectingSince ?? now;
      }
    } else {
      patch.connectingSince = null;
    }
    if (status.phase !== "connected") {
      patch.speed = null;
      this.meter.reset();
    }
    const info = noticeInfo(previous, status);
    if (info !== null) patch.info = info;
    patch.now = now;
    this.update(patch);

    this.updateTraffic(status);
    this.updateClock();
    if (previous.serverId !== status.serverId) this.reselect();
    if (previous.notice !== status.notice) this.scheduleDropReconnect(status);
    this.trackAddress(status);
  }

  // ---- country list and selection ----------------------------------------------------------

  private setServers(servers: Server[]): void {
    if (!Array.isArray(servers)) return;
    this.update({ servers, countries: buildCountries(servers, this.state.lang) });
    this.reselect();
  }

  private reselect(): void {
    const selected = chooseSelection(
      this.state.countries,
      this.state.status.serverId,
      this.state.selected,
      this.env.storage.get(KEYS.country),
    );
    if (selected !== this.state.selected) this.update({ selected });
  }

  private selectAndStore(country: CountryEntry): void {
    this.env.storage.set(KEYS.country, country.key);
    this.update({ selected: country.key });
  }

  /** A row of the picker: select, close, and move the tunnel when connected elsewhere. */
  pickCountry(key: string): void {
    const country = this.state.countries.find((c) => c.key === key);
    if (!country) return;
    this.selectAndStore(country);
    this.update({ panel: null });
    const { status } = this.state;
    if (status.phase === "connected" && !holds(country, status.serverId)) void this.connect(country);
  }

  // ---- connecting --------------------------------------------------------------------------

  private connectContext(): ConnectContext {
    return {
      invoke: this.env.invoke,
      lang: () => this.state.lang,
      premium: () => this.state.account.premium,
      applyStatus: (s) => this.applyStatus(s),
      statusToken: () => this.keeper.token(),
      applyReading: (s, token) => this.applyReading(s, token),
      applyAccount: (a) => this.setAccount(a),
      setError: (error) => this.update({ error }),
      clearInfo: () => this.clearInfo(),
      random: this.env.random,
    };
  }

  connect(country: CountryEntry): Promise<void> {
    return runConnect(this.connectContext(), country);
  }

  async power(): Promise<void> {
    const { ready, status } = this.state;
    if (!ready || status.phase === "disconnecting") return;
    if (status.phase === "connected" || status.phase === "connecting") {
      this.update({ error: null });
      await this.disconnect(true);
      return;
    }
    const country = this.selectedCountry();
    if (!country) this.openPanel("countries");
    else await this.connect(country);
  }

  /** `disconnect`; its failure reaches the error banner only when asked to. */
  async disconnect(showFailure: boolean): Promise<void> {
    try {
      this.applyStatus((await this.env.invoke("disconnect")) as VpnStatus);
    } catch (reason) {
      if (showFailure) this.update({ error: toCommandError(reason) });
    }
  }

  reconnectFromBanner(): void {
    const country = this.selectedCountry();
    if (country) void this.connect(country);
  }

  private scheduleDropReconnect(status: VpnStatus): void {
    if (this.dropTimer) clearTimeout(this.dropTimer);
    this.dropTimer = null;
    if (status.notice !== "dropped" || !this.selectedCountry() || !this.state.account.premium) return;
    this.dropTimer = setTimeout(() => {
      this.dropTimer = null;
      const country = this.selectedCountry();
      if (country) void this.connect(country);
    }, TIMERS.dropReconnectMs);
  }

  async onScenarioTick(tick: ScenarioTick): Promise<void> {
    if (!tick || typeof tick !== "object") return;
    const { countries, account, status } = this.state;
    const country = pickTickCountry(tick, countries, account.premium, status.phase, status.serverId, this.env.random);
    if (!country) return;
    await this.moveTo(country);
  }

  /** Selects `country` and connects to it unless the tunnel is already (being) opened there. */
  async moveTo(country: CountryEntry): Promise<void> {
    this.selectAndStore(country);
    const { status } = this.state;
    const busyThere = (status.phase === "connected" || status.phase === "connecting") && holds(country, status.serverId);
    if (!busyThere) await this.connect(country);
  }

  // ---- timers while connected --------------------------------------------------------------

  private updateTraffic(status: VpnStatus): void {
    if (status.phase === "connected") {
      if (!this.trafficTimer) {
        void this.sampleTraffic();
        this.trafficTimer = setInterval(() => void this.sampleTraffic(), TIMERS.trafficMs);
      }
    } else if (this.trafficTimer) {
      clearInterval(this.trafficTimer);
      this.trafficTimer = null;
    }
  }

  private async sampleTraffic(): Promise<void> {
    try {
      const counters = (await this.env.invoke("traffic")) as TrafficCounters | null;
      if (!counters || this.state.status.phase !== "connected") return;
      const speed = this.meter.sample(counters, this.monoMs());
      if (speed) this.update({ speed });
    } catch {
      // no sample this second
    }
  }

  private updateClock(): void {
    const { status, scenarios } = this.state;
    const wanted =
      status.phase === "connected" ||
      status.phase === "connecting" ||
      scenarios.rotation !== null ||
      scenarios.offAt !== null;
    if (wanted && !this.clockTimer) {
      this.clockTimer = setInterval(() => this.update({ now: this.nowMs() }), TIMERS.clockMs);
    } else if (!wanted && this.clockTimer) {
      clearInterval(this.clockTimer);
      this.clockTimer = null;
    }
  }

  // ---- public address ----------------------------------------------------------------------

  private trackAddress(status: VpnStatus): void {
    const key = connectionKey(status);
    const busy = status.phase === "connecting" || status.phase === "disconnecting";
    if (key !== this.lastKey) this.addressEpoch++;
    if (busy) {
      if (this.addressTimer) clearTimeout(this.addressTimer);
      this.addressTimer = null;
      this.passedBusy = true;
      if (this.state.publicIp || !this.state.ipChecking) this.update({ publicIp: null, ipChecking: true });
    } else if (this.passedBusy || key !== this.lastKey) {
      this.passedBusy = false;
      if (this.addressTimer) clearTimeout(this.addressTimer);
      this.addressTimer = setTimeout(() => {
        this.addressTimer = null;
        void this.refreshPublicIp();
      }, TIMERS.addressSettleMs);
    }
    this.lastKey = key;
  }

  async refreshPublicIp(): Promise<void> {
    const epoch = this.addressEpoch;
    const homeToken = this.home.begin(this.keeper.status);
    this.addressRequests++;
    if (!this.state.ipChecking) this.update({ ipChecking: true });
    let info: PublicIpInfo | null = null;
    try {
      info = (await this.env.invoke("public_ip")) as PublicIpInfo;
    } catch {
      info = null;
    }
    this.addressRequests--;
    const busy = this.keeper.status.phase === "connecting" || this.keeper.status.phase === "disconnecting";
    if (epoch !== this.addressEpoch || busy) {
      // asked before the connection changed: its answer says nothing about the connection now
      if (this.addressRequests === 0 && !busy) this.update({ ipChecking: false });
      return;
    }
    this.update({ publicIp: info, ipChecking: this.addressRequests > 0 });
    this.home.answer(homeToken, info);
    this.rememberHome();
  }

  /** Stores the address as the home one once it is known to be. */
  private rememberHome(): void {
    const home = this.home.take(this.keeper.status);
    if (!home) return;
    const { storage } = this.env;
    storage.set(KEYS.homeIp, home.ip);
    if (home.countryCode) storage.set(KEYS.homeCountry, home.countryCode);
    if (home.org) storage.set(KEYS.homeOrg, home.org);
  }

  // ---- account -----------------------------------------------------------------------------

  private setAccount(account: AccountView): void {
    const patch: Partial<PageState> = { account };
    if (account.premium && this.state.error?.code === "premium_required") patch.error = null;
    this.update(patch);
  }

  async syncAccount(): Promise<boolean> {
    try {
      this.setAccount((await this.env.invoke("sync_account")) as AccountView);
      return true;
    } catch {
      return false;
    }
  }

  async refreshFromBanner(): Promise<void> {
    if (await this.syncAccount()) this.update({ error: null });
  }

  /** Signs in with the number as typed; the failure's text, or null on success. */
  async linkAccount(number: string): Promise<string | null> {
    try {
      this.setAccount((await this.env.invoke("link_account", { number })) as AccountView);
      return null;
    } catch (reason) {
      return this.errorMessage(toCommandError(reason));
    }
  }

  async removeDevice(deviceId: string): Promise<string | null> {
    try {
      this.setAccount((await this.env.invoke("remove_device", { deviceId })) as AccountView);
      return null;
    } catch (reason) {
      return this.errorMessage(toCommandError(reason));
    }
  }

  errorMessage(error: CommandError): string {
    return errorTextFor(this.state.lang, error, this.selectedCountry()?.name, this.state.account.maxDevices);
  }

  // ---- protection --------------------------------------------------------------------------

  /** One switch; the reply replaces the protection state, ad blocking while connected reconnects. */
  async setProtection(change: ProtectionChange): Promise<ProtectionState | null> {
    if (this.state.protectionChange) return null;
    this.update({ protectionChange: change });
    try {
      const protection = (await this.env.invoke("set_protection", {
        killSwitch: change.killSwitch ?? null,
        blockAds: change.blockAds ?? null,
      })) as ProtectionState;
      this.update({ protection, protectionChange: null });
      this.checker.setProtection(protection);
      if (change.blockAds !== undefined) this.reconnectForProtection();
      return protection;
    } catch {
      this.update({ protectionChange: null });
      return null;
    }
  }

  reconnectForProtection(): void {
    const country = this.selectedCountry();
    if (this.state.status.phase === "connected" && country) void this.connect(country);
  }

  // ---- assistant and privacy check -----------------------------------------------------------

  /** What the privacy check compares against: connected or not, and the connected country. */
  checkContext(): CheckContext {
    const { status, countries } = this.state;
    if (status.phase !== "connected") return { connected: false, vpnCountry: null };
    return { connected: true, vpnCountry: countryOfServer(countries, status.serverId)?.code || null };
  }

  /**
   * Names the connection a check would judge, or null while the tunnel is being opened or torn
   * down: a check then would judge a half-built state. It changes when a new check is due.
   */
  settledCheckKey(): string | null {
    const phase = this.state.status.phase;
    if (phase !== "connected" && phase !== "disconnected") return null;
    const c = this.checkContext();
    return `${c.connected}:${c.vpnCountry}`;
  }

  /** Runs the privacy check unless the tunnel is changing. */
  runPrivacyCheck(): void {
    if (this.settledCheckKey() !== null) void this.checker.run(this.checkContext());
  }

  homeValues(): HomeValues {
    const { storage } = this.env;
    return { ip: storage.get(KEYS.homeIp), country: storage.get(KEYS.homeCountry), org: storage.get(KEYS.homeOrg) };
  }

  askAboutPrivacy(): void {
    this.update({ pendingQuestion: this.t("pc.askAiText") });
    this.openPanel("assistant");
  }

  /** The pending question, taken once. */
  takePendingQuestion(): string | null {
    const q = this.state.pendingQuestion;
    if (q !== null) this.update({ pendingQuestion: null });
    return q;
  }

  private chatHost(): ChatHost {
    return {
      invoke: this.env.invoke,
      lang: () => this.state.lang,
      countries: () => this.state.countries,
      premium: () => this.state.account.premium,
      status: () => this.state.status,
      moveTo: (country) => this.moveTo(country),
      applyStatus: (s) => this.applyStatus(s),
      setScenarios: (s) => this.setScenarios(s),
      setProtectionState: (p) => {
        this.update({ protection: p });
        this.checker.setProtection(p);
      },
      reconnectForProtection: () => this.reconnectForProtection(),
      openScreen: (screen) =>
        screen === "privacy" || screen === "countries" ? this.openPanel(screen) : this.openPanel("settings", screen === "devices"),
      setError: (e) => this.setError(e),
      random: this.env.random,
      phase: () => this.keeper.status.phase,
      phaseChangedAt: () => this.phaseChangedAtMs,
      nowMs: () => this.monoMs(),
      sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
      setWaiting: () => {},
      snapshot: () => this.snapshot(),
    };
  }

  snapshot() {
    const s = this.state;
    const error = s.error ? { code: s.error.code, message: this.errorMessage(s.error) } : null;
    return snapshot({
      lang: s.lang,
      status: s.status,
      countries: s.countries,
      selected: this.selectedCountry(),
      ipCountry: s.publicIp?.countryCode ?? null,
      speed: s.speed,
      lastError: error,
      deviceLimit: s.account.deviceLimit,
      protection: s.protection,
      privacyItems: s.privacyItems,
      scenarios: s.scenarios,
      nowSeconds: Math.floor(this.nowMs() / 1000),
    });
  }

  // ---- scenarios ---------------------------------------------------------------------------

  setScenarios(scenarios: ScenarioState): void {
    if (!scenarios || typeof scenarios !== "object") return;
    this.update({ scenarios });
    this.updateClock();
  }

  async stopScenario(which: "rotation" | "timer" | "all"): Promise<void> {
    try {
      this.setScenarios((await this.env.invoke("scenario_stop", { which })) as ScenarioState);
    } catch {
      // the strip stays until the next "scenarios" event
    }
  }

  // ---- language, panels, the rest -----------------------------------------------------------

  private switchLang(lang: Lang): void {
    this.env.storage.set(KEYS.lang, lang);
    this.env.setDocumentLang?.(lang);
    this.update({ lang, countries: buildCountries(this.state.servers, lang) });
  }

  setLang(lang: Lang): void {
    if (lang === this.state.lang) return;
    this.switchLang(lang);
    this.env.invoke("set_language", { lang }).catch(() => {});
  }

  openPanel(panel: Panel, focusDevices = false): void {
    this.update({ panel, focusDevices: panel === "settings" && focusDevices });
  }

  togglePanel(panel: Exclude<Panel, null>): void {
    if (this.state.panel === panel) this.update({ panel: null, focusDevices: false });
    else this.openPanel(panel);
  }

  closePanel(): void {
    this.update({ panel: null, focusDevices: false });
  }

  setError(error: CommandError | null): void {
    this.update({ error });
  }

  clearInfo(): void {
    this.update({ info: null });
  }

  openDeleteAccountPage(): void {
    this.env.invoke("open_delete_account_page").catch(() => {});
  }

  quit(): void {
    this.env.invoke("quit_app").catch(() => {});
  }
}

function holds(country: CountryEntry, serverId: string | null): boolean {
  return serverId !== null && country.servers.some((s) => s.id === serverId);
}


/** The banner's text of an error, with the selected country's name and the account's device maximum. */
export function errorTextFor(lang: Lang, error: CommandError, name: string | undefined, maxDevices: number | undefined): string {
  return errorText(lang, error, { name: name ?? "", max: maxDevices || 3 });
}
