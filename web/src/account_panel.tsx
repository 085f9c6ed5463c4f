// The account panel: plan, account number and sign-in, protection, devices, language, about.

import { useEffect, useRef, useState } from "preact/hooks";
import { switchOn, type App, type ProtectionChange } from "./app";
import { useApp } from "./hooks";
import { DeviceIcon } from "./icons";
import { PanelFrame } from "./panel";
import { formatAccountNumber, formatDate, type Lang } from "./texts";
import type { AccountView, ProtectionState } from "./types";

export function AccountPanel() {
  const [app, s] = useApp();
  const devicesRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!s.focusDevices) return;
    const id = setTimeout(() => {
      const card = devicesRef.current;
      const body = card?.closest(".panel-body");
      if (card && body instanceof HTMLElement) body.scrollTo({ top: card.offsetTop - body.offsetTop, behavior: "smooth" });
    }, 250);
    return () => clearTimeout(id);
  }, []);

  return (
    <PanelFrame title={app.t("settings.title")} class="account">
      <PlanCard app={app} account={s.account} lang={s.lang} />
      <NumberCard app={app} account={s.account} />
      {s.protection && <ProtectionCard app={app} protection={s.protection} change={s.protectionChange} />}
      {s.account.devices.length > 0 && (
        <div ref={devicesRef}>
          <DevicesCard app={app} account={s.account} lang={s.lang} />
        </div>
      )}
      <LanguageCard app={app} lang={s.lang} />
      <div class="card">
        <h3>{app.t("about.title")}</h3>
        <p>Tunvexor {s.version}</p>
        <p class="muted small">{app.t("about.desktop")}</p>
        <button type="button" class="btn btn-danger" onClick={() => app.quit()}>
          {app.t("btn.quit")}
        </button>
      </div>
    </PanelFrame>
  );
}

function PlanCard({ app, account, lang }: { app: App; account: AccountView; lang: Lang }) {
  const [busy, setBusy] = useState(false);
  const refresh = async () => {
    setBusy(true);
    await app.syncAccount();
    setBusy(false);
  };
  return (
    <div class="card">
      <div class="row">
        <div class="grow">
          <span class={`plan ${account.premium ? "plan-on" : ""}`}>
            {account.premium ? app.t("plan.premium") : app.t("plan.none")}
          </span>
          {account.premium && account.premiumUntil !== null && (
            <span class="muted small"> {app.t("plan.until", { date: formatDate(lang, account.premiumUntil) })}</span>
          )}
        </div>
        <button type="button" class="btn btn-small" disabled={busy} onClick={() => void refresh()}>
          {busy ? app.t("btn.checking") : app.t("btn.refresh")}
        </button>
      </div>
      {!account.online && <p class="muted small warn-text">{app.t("settings.offline")}</p>}
    </div>
  );
}

function NumberCard({ app, account }: { app: App; account: AccountView }) {
  const [copied, setCopied] = useState(false);
  const [formOpen, setFormOpen] = useState(false);
  const [typed, setTyped] = useState("");
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = async () => {
    if (!account.number) return;
    try {
      await navigator.clipboard.writeText(account.number.replace(/\s+/g, ""));
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 1500);
    } catch {
      // the clipboard refused: nothing to tell
    }
  };
  const signIn = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setFailure(null);
    const error = await app.linkAccount(typed);
    setBusy(false);
    if (error === null) {
      setFormOpen(false);
      setTyped("");
    } else setFailure(error);
  };

  return (
    <div class="card">
      <h3>{app.t("account.title")}</h3>
      {account.number ? (
        <>
          <div class="row">
            <span class="account-number grow">{formatAccountNumber(account.number)}</span>
            <button type="button" class="btn btn-small" onClick={() => void copy()}>
              {copied ? app.t("btn.copied") : app.t("btn.copy")}
            </button>
          </div>
          <p class="muted small">{app.t("account.hint")}</p>
        </>
      ) : (
        <p class="muted small">{app.t("account.pending")}</p>
      )}
      {formOpen ? (
        <form class="signin" onSubmit={(e) => void signIn(e)}>
          <label class="small" for="account-input">
            {app.t("account.input")}
          </label>
          <input
            id="account-input"
            class="field"
            inputMode="numeric"
            autocomplete="off"
            placeholder="0000 0000 0000 0000"
            required
            value={typed}
            onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)}
          />
          <div class="row">
            <button type="submit" class="btn btn-primary" disabled={busy}>
              {busy ? app.t("btn.checking") : app.t("btn.signin")}
            </button>
            <button
              type="button"
              class="btn"
              onClick={() => {
                setFormOpen(false);
                setFailure(null);
              }}
            >
              {app.t("btn.cancel")}
            </button>
          </div>
          {failure && (
            <p class="error-text small" role="alert">
              {failure}
            </p>
          )}
        </form>
      ) : (
        <button type="button" class="link" onClick={() => setFormOpen(true)}>
          {app.t("account.have")}
        </button>
      )}
      {account.number && (
        <button type="button" class="link link-danger" onClick={() => app.openDeleteAccountPage()}>
          {app.t("account.delete")}
        </button>
      )}
    </div>
  );
}

function ProtectionCard({ app, protection, change }: { app: App; protection: ProtectionState; change: ProtectionChange | null }) {
  const busy = change !== null;
  return (
    <div class="card">
      <h3>{app.t("prot.title")}</h3>
      <Switch
        label={app.t("prot.killSwitch")}
        hint={app.t("prot.killSwitchHint")}
        on={switchOn(protection, change, "killSwitch")}
        disabled={busy}
        onChange={(on) => void app.setProtection({ killSwitch: on })}
      />
      <Switch
        label={app.t("prot.blockAds")}
        hint={app.t("prot.blockAdsHint")}
        on={switchOn(protection, change, "blockAds")}
        disabled={busy}
        onChange={(on) => void app.setProtection({ blockAds: on })}
      />
      <p class="muted small">{app.t("prot.ipv6")}</p>
      <button type="button" class="btn btn-small" onClick={() => app.openPanel("privacy")}>
        {app.t("prot.check")}
      </button>
    </div>
  );
}

export function Switch(props: { label: string; hint?: string; on: boolean; disabled: boolean; onChange: (on: boolean) => void }) {
  return (
    <label class="switch-row">
      <span class="grow">
        <span class="switch-label">{props.label}</span>
        {props.hint && <span class="muted small block">{props.hint}</span>}
      </span>
      <input
        type="checkbox"
        role="switch"
        class="switch"
        checked={props.on}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.currentTarget as HTMLInputElement).checked)}
      />
    </label>
  );
}

function DevicesCard({ app, account, lang }: { app: App; account: AccountView; lang: Lang }) {
  const [removing, setRemoving] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const max = account.maxDevices || 3;
  const remove = async (id: string) => {
    setRemoving(id);
    setFailure(null);
    setFailure(await app.removeDevice(id));
    setRemoving(null);
  };
  return (
    <div class="card devices">
      <div class="row">
        <h3 class="grow">{app.t("devices.title")}</h3>
        <span class="muted small">{app.t("devices.count", { n: account.devices.length, max })}</span>
      </div>
      <p class={`small ${account.deviceLimit ? "warn-text" : "muted"}`}>
        {account.deviceLimit ? app.t("err.device_limit", { max }) : app.t("devices.hint", { max })}
      </p>
      <ul class="device-list">
        {account.devices.map((d) => (
          <li key={d.id} class="device">
            <DeviceIcon platform={d.platform} />
            <span class="grow device-text">
              <span class="device-name">
                {d.name}
                {d.current && <span class="badge badge-on">{app.t("devices.this")}</span>}
              </span>
              <span class="muted small block">{app.t("devices.lastSeen", { date: formatDate(lang, d.lastSeen) })}</span>
            </span>
            {!d.current && (
              <button type="button" class="btn btn-small" disabled={removing !== null} onClick={() => void remove(d.id)}>
                {removing === d.id ? "…" : app.t("devices.remove")}
              </button>
            )}
          </li>
        ))}
      </ul>
      {failure && (
        <p class="error-text small" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}

function LanguageCard({ app, lang }: { app: App; lang: Lang }) {
  const options: [Lang, string][] = [
    ["en", "English"],
    ["ru", "Русский"],
  ];
  return (
    <div class="card">
      <h3>{app.t("lang.title")}</h3>
      <div class="segmented" role="radiogroup" aria-label={app.t("lang.title")}>
        {options.map(([value, name]) => (
          <button
            key={value}
            type="button"
            role="radio"
            aria-checked={lang === value}
            class={lang === value ? "active" : ""}
            onClick={() => app.setLang(value)}
          >
            {name}
          </button>
        ))}
      </div>
    </div>
  );
}
