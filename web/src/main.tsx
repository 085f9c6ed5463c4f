// Mounts the page. Inside the shell the page runs over its command channel; opened anywhere else
// (no page marker) it shows only its title bar and the notice that it needs the app.
import { render } from "preact";
import { insideShell, invoke, listen } from "./bridge";
import { Page, startApp, type TitleBarProps } from "./page";
import { KEYS, webStorage } from "./storage";
import { parseLang, text } from "./texts";
import { TitleBar } from "./titlebar";
import "./titlebar.css";

const root = document.getElementById("root")!;
const titleBar = (props: TitleBarProps) => <TitleBar {...props} />;
const storage = webStorage();

if (insideShell()) {
  const app = startApp({ invoke: (name, args) => invoke(name, args), listen: (event, handler) => void listen(event, handler), storage });
  render(<Page app={app} titleBar={titleBar} />, root);
} else {
  const lang = parseLang(storage.get(KEYS.lang));
  const t = (key: "title.privacy" | "title.settings" | "title.minimize" | "title.close") => text(lang, key);
  render(
    <div class="window">
      {titleBar({
        premium: false,
        labels: { privacy: t("title.privacy"), settings: t("title.settings"), minimize: t("title.minimize"), close: t("title.close") },
        privacyOpen: false,
        settingsOpen: false,
        onPrivacy: () => {},
        onSettings: () => {},
      })}
      <div class="content">
        <p class="fatal">{text(lang, "fatal.browser")}</p>
      </div>
    </div>,
    root,
  );
}
