// The page as a whole: the title bar on top, the main area, and at most one panel over it.

import type { ComponentChildren, VNode } from "preact";
import { App, type Environment } from "./app";
import { AccountPanel } from "./account_panel";
import { AppContext, useApp } from "./hooks";
import { MainScreen } from "./main_screen";
import { Picker } from "./picker";
import { AssistantPanel } from "./assistant_panel";
import { PrivacyPanel } from "./privacy_panel";
import "flag-icons/css/flag-icons.min.css";
import "./styles.css";

/** What the title bar needs from the page: the premium label, texts, and its two panel buttons. */
export interface TitleBarProps {
  premium: boolean;
  labels: { privacy: string; settings: string; minimize: string; close: string };
  privacyOpen: boolean;
  settingsOpen: boolean;
  onPrivacy: () => void;
  onSettings: () => void;
}

export type TitleBarRenderer = (props: TitleBarProps) => VNode;

function Shell({ titleBar, children }: { titleBar: TitleBarRenderer; children?: ComponentChildren }) {
  const [app, s] = useApp();
  const bar = titleBar({
    premium: s.account.premium,
    labels: {
      privacy: app.t("title.privacy"),
      settings: app.t("title.settings"),
      minimize: app.t("title.minimize"),
      close: app.t("title.close"),
    },
    privacyOpen: s.panel === "privacy",
    settingsOpen: s.panel === "settings",
    onPrivacy: () => app.togglePanel("privacy"),
    onSettings: () => app.togglePanel("settings"),
  });
  return (
    <div class="window">
      {bar}
      <div class="content">{children}</div>
    </div>
  );
}

function Screens() {
  const [app, s] = useApp();
  if (s.fatal !== null) return <p class="startup-error">{s.fatal}</p>;
  return (
    <>
      <MainScreen />
      {s.panel && <div class="scrim" onClick={() => app.closePanel()} />}
      {s.panel === "countries" && <Picker />}
      {s.panel === "settings" && <AccountPanel />}
      {s.panel === "assistant" && <AssistantPanel />}
      {s.panel === "privacy" && <PrivacyPanel />}
    </>
  );
}

export function Page({ app, titleBar }: { app: App; titleBar: TitleBarRenderer }) {
  return (
    <AppContext.Provider value={app}>
      <Shell titleBar={titleBar}>
        <Screens />
      </Shell>
    </AppContext.Provider>
  );
}

/** Builds the page state over the shell's channel and starts it. */
export function startApp(env: Omit<Environment, "setDocumentLang">): App {
  const app = new App({ ...env, setDocumentLang: (lang) => (document.documentElement.lang = lang) });
  app.start();
  return app;
}
