// The main area: status, power button, speeds, address card, banners, scenario strip and the two buttons below.

import { errorTextFor } from "./app";
import { regionName } from "./countries";
import { Flag } from "./flag";
import { useApp } from "./hooks";
import { ArrowIcon, PowerIcon, SparkIcon } from "./icons";
import { formatSpeed } from "./speed";
import { formatCountdown, formatElapsed, messageText, type Lang } from "./texts";

const STATE_CLASS = {
  connected: "is-on",
  connecting: "is-busy",
  disconnecting: "is-busy",
  disconnected: "is-off",
} as const;

export function MainScreen() {
  const [app, s] = useApp();
  const { t } = app;
  const { status, lang } = s;
  const country = app.selectedCountry();
  const phase = status.phase;

  const headline =
    phase === "connected"
      ? t("status.protected")
      : phase === "connecting"
        ? t("status.connecting")
        : phase === "disconnecting"
          ? t("status.disconnecting")
          : t("status.unprotected");
  const sub =
    phase === "connected"
      ? t("sub.connected", { name: country?.name || status.serverName || "VPN" })
      : phase === "connecting"
        ? t("sub.connecting", { name: country?.name || status.serverName || "" })
        : phase === "disconnecting"
          ? t("sub.disconnecting")
          : status.blocked
            ? t("pc.ip.pausedTitle") // the kill switch holds: websites see no address at all
            : t("sub.unprotected");
  const powerLabel =
    phase === "connected" ? t("power.disconnect") : phase === "connecting" ? t("power.cancel") : t("power.connect");
  const timerLine =
    phase === "connected"
      ? formatElapsed(status.connectedAt ?? s.now / 1000, s.now)
      : phase === "connecting"
        ? t("timer.connecting", { s: Math.max(0, Math.floor((s.now - (s.connectingSince ?? s.now)) / 1000)) })
        : phase === "disconnected"
          ? t("timer.idle")
          : "";

  const ip = s.publicIp;
  const ipText = ip?.ip ?? (s.ipChecking ? t("ip.checking") : t("ip.unknown"));
  const ipCountry = ip?.countryCode ? regionName(lang, ip.countryCode) ?? ip.countryCode.toUpperCase() : "";
  const rotation = s.scenarios.rotation;
  const offAt = s.scenarios.offAt;
  const info = !s.error && !status.blocked && s.info ? messageText(lang, s.info) : null;
  const code = s.error?.code ?? "";

  return (
    <main class={`main ${STATE_CLASS[phase]}`}>
      <section class="status" aria-live="polite">
        <h1 class="headline">{headline}</h1>
        <p class="subline">{sub}</p>
      </section>

      <div class="power-wrap">
        <button
          class="power"
          type="button"
          aria-label={powerLabel}
          title={powerLabel}
          disabled={!s.ready || phase === "disconnecting"}
          onClick={() => void app.power()}
        >
          <PowerIcon />
        </button>
        <p class="timer">{timerLine}</p>
      </div>

      {phase === "connected" && (
        <div class="speeds">
          <Speed lang={lang} label={t("speed.down")} value={s.speed?.down} />
          <Speed lang={lang} label={t("speed.up")} value={s.speed?.up} up />
        </div>
      )}

      <div class="card ip-card">
        <Flag code={ip?.countryCode} />
        <div class="ip-text">
          <span class="muted">{t("ip.label")}</span>
          <span class="ip-address">{ipText}</span>
        </div>
        <span class="ip-country">{ipCountry}</span>
      </div>

      {status.blocked && phase === "disconnected" && (
        <div class="banner banner-warn" role="alert">
          <p>{t("ks.blocked")}</p>
          <div class="banner-buttons">
            {country && (
              <button type="button" class="btn btn-primary" onClick={() => app.reconnectFromBanner()}>
                {t("ks.reconnect")}
              </button>
            )}
            <button type="button" class="btn" onClick={() => void app.disconnect(false)}>
              {t("ks.turnOff")}
            </button>
          </div>
        </div>
      )}

      {s.error && (
        <div class="banner banner-error" role="alert">
          <p>{errorTextFor(lang, s.error, country?.name, s.account.maxDevices)}</p>
          <div class="banner-buttons">
            {code === "device_limit" && (
              <button type="button" class="btn btn-primary" onClick={() => app.openPanel("settings", true)}>
                {t("btn.manageDevices")}
              </button>
            )}
            {(code === "auth_failed" || code === "premium_activating") && (
              <button type="button" class="btn btn-primary" onClick={() => void app.refreshFromBanner()}>
                {t("btn.refresh")}
              </button>
            )}
            {(code === "timeout" || code === "failed" || code === "unavailable") && (
              <button type="button" class="btn btn-primary" onClick={() => app.openPanel("countries")}>
                {t("btn.otherCountry")}
              </button>
            )}
            <button type="button" class="btn" onClick={() => app.setError(null)}>
              {t("btn.dismiss")}
            </button>
          </div>
        </div>
      )}

      {info !== null && (
        <div class="banner banner-info" role="status">
          <p>{info}</p>
          <div class="banner-buttons">
            <button type="button" class="btn" onClick={() => app.clearInfo()}>
              {t("btn.ok")}
            </button>
          </div>
        </div>
      )}

      {(rotation || offAt !== null) && (
        <div class="strip">
          {rotation && (
            <div class="strip-row">
              <span>
                {t("scn.rotate", { n: rotation.everyMinutes })}
                <span class="muted"> · {t("scn.next", { t: formatCountdown(rotation.nextAt, s.now) })}</span>
              </span>
              <button type="button" class="btn btn-small" onClick={() => void app.stopScenario("rotation")}>
                {t("scn.stop")}
              </button>
            </div>
          )}
          {offAt !== null && (
            <div class="strip-row">
              <span>{t("scn.off", { t: formatCountdown(offAt, s.now) })}</span>
              <button type="button" class="btn btn-small" onClick={() => void app.stopScenario("timer")}>
                {t("scn.cancel")}
              </button>
            </div>
          )}
        </div>
      )}

      <div class="bottom">
        {s.account.assistant && (
          <button type="button" class="card wide-button ai-button" disabled={!s.ready} onClick={() => app.openPanel("assistant")}>
            <SparkIcon />
            <span class="wide-text">
              <span>{t("ai.open")}</span>
              <span class="muted small">{t("ai.openHint")}</span>
            </span>
          </button>
        )}
        <button type="button" class="card wide-button location" disabled={!s.ready} onClick={() => app.openPanel("countries")}>
          <Flag code={country?.code} />
          <span class="wide-text">
            <span title={country?.name}>{country ? country.name : t("loc.choose")}</span>
            <span class="muted small">{country ? t("tier.premium") : t("loc.count", { n: s.countries.length })}</span>
          </span>
          <span class="change">{t("loc.change")}</span>
        </button>
      </div>
    </main>
  );
}

function Speed({ lang, label, value, up }: { lang: Lang; label: string; value: number | undefined; up?: boolean }) {
  const { value: shown, unit } = formatSpeed(lang, value);
  return (
    <div class="speed">
      <span class="muted small">
        <ArrowIcon up={up} /> {label}
      </span>
      <span class="speed-value">
        {shown} <span class="muted small">{unit}</span>
      </span>
    </div>
  );
}
