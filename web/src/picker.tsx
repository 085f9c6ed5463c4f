// The country picker: a search field and one row per country.

import { useEffect, useRef, useState } from "preact/hooks";
import { filterCountries } from "./countries";
import { Flag } from "./flag";
import { useApp } from "./hooks";
import { PanelFrame } from "./panel";

export function Picker() {
  const [app, s] = useApp();
  const { t } = app;
  const [search, setSearch] = useState("");
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const rows = filterCountries(s.countries, search);
  const connectedId = s.status.phase === "connected" ? s.status.serverId : null;

  return (
    <PanelFrame title={t("picker.title")} class="picker">
      <input
        ref={field}
        class="search"
        type="search"
        placeholder={t("picker.search")}
        aria-label={t("picker.search")}
        value={search}
        onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)}
      />
      <ul class="country-list" role="listbox" aria-label={t("picker.title")}>
        {rows.length === 0 && <li class="empty muted">{t("picker.empty")}</li>}
        {rows.map((c) => {
          const connected = connectedId !== null && c.servers.some((srv) => srv.id === connectedId);
          const selected = c.key === s.selected;
          return (
            <li key={c.key} role="option" aria-selected={selected}>
              <button type="button" class={`country-row${selected ? " selected" : ""}`} onClick={() => app.pickCountry(c.key)}>
                <Flag code={c.code} />
                <span class="country-name" title={c.name}>
                  {c.name}
                </span>
                {connected ? (
                  <span class="badge badge-on">{t("badge.connected")}</span>
                ) : selected ? (
                  <span class="badge">{t("badge.selected")}</span>
                ) : null}
              </button>
            </li>
          );
        })}
      </ul>
    </PanelFrame>
  );
}
