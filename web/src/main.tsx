// Mounts the page. Outside the shell (no page marker) only the title bar and the notice show.
import { render } from "preact";
import "./titlebar.css";
import { insideShell } from "./bridge";
import { TitleBar, type TitleBarLabels } from "./titlebar";

const LABELS: TitleBarLabels = {
  privacy: "Privacy check",
  settings: "Account & settings",
  minimize: "Minimize",
  close: "Minimize to tray (VPN keeps running)",
};

function Page() {
  return (
    <div class="app">
      <TitleBar labels={LABELS} />
      {insideShell() ? <main class="main" /> : <p class="fatal">This window only works inside the Tunvexor app.</p>}
    </div>
  );
}

render(<Page />, document.getElementById("root")!);
