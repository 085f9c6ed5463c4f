// The page's own title bar (the window has no system frame): logo, plan label, four buttons,
// and the rest of it as the window's drag region.
import type { JSX } from "preact";
import { appWindow } from "./bridge";
import type { TitleBarProps } from "./page";

// A press on the free area or the logo drags the window; buttons keep their own presses.
function onDragPress(e: JSX.TargetedMouseEvent<HTMLElement>) {
  if (e.button !== 0) return;
  if ((e.target as HTMLElement).closest("button")) return;
  e.preventDefault();
  appWindow.startDragging().catch(() => {});
}

function Logo() {
  return (
    <span class="tb-logo" role="img" aria-label="Tunvexor">
      <svg width="22" height="22" viewBox="0 0 22 22" aria-hidden="true">
        <circle cx="11" cy="11" r="10" fill="none" stroke="currentColor" stroke-width="2" />
        <path d="M6 11.5l3.2 3.2L16 8" fill="none" stroke="currentColor" stroke-width="2.2" stroke-linecap="round" stroke-linejoin="round" />
      </svg>
      <svg class="tb-wordmark" width="100" height="14" viewBox="0 0 100 14" aria-hidden="true">
        <text x="0" y="12" font-size="13" font-weight="700" letter-spacing="1" fill="currentColor">TUNVEXOR</text>
      </svg>
    </span>
  );
}

function Icon({ d }: { d: string }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d={d} fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" />
    </svg>
  );
}

const SHIELD = "M8 1.5l5.5 2v4c0 3.5-2.4 6-5.5 7-3.1-1-5.5-3.5-5.5-7v-4z";
const GEAR = "M8 5.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0-5zM8 1v2M8 13v2M1 8h2M13 8h2M3 3l1.4 1.4M11.6 11.6L13 13M3 13l1.4-1.4M11.6 4.4L13 3";
const MINUS = "M3.5 8h9";
const CROSS = "M4 4l8 8M12 4l-8 8";

export function TitleBar({ labels, premium, privacyOpen, settingsOpen, onPrivacy, onSettings }: TitleBarProps) {
  return (
    <header class="titlebar" data-drag-region onMouseDown={onDragPress}>
      <div class="tb-left">
        <Logo />
        {premium && <span class="tb-premium">PREMIUM</span>}
      </div>
      <div class="tb-buttons">
        <button type="button" class={`tb-btn${privacyOpen ? " tb-open" : ""}`} data-action="privacy" title={labels.privacy}
          aria-label={labels.privacy} aria-pressed={privacyOpen} onClick={onPrivacy}>
          <Icon d={SHIELD} />
        </button>
        <button type="button" class={`tb-btn${settingsOpen ? " tb-open" : ""}`} data-action="settings" title={labels.settings}
          aria-label={labels.settings} aria-pressed={settingsOpen} onClick={onSettings}>
          <Icon d={GEAR} />
        </button>
        <button type="button" class="tb-btn" data-action="minimize" title={labels.minimize} aria-label={labels.minimize}
          onClick={() => appWindow.minimize().catch(() => {})}>
          <Icon d={MINUS} />
        </button>
        <button type="button" class="tb-btn tb-close" data-action="close" title={labels.close} aria-label={labels.close}
          onClick={() => appWindow.close().catch(() => {})}>
          <Icon d={CROSS} />
        </button>
      </div>
    </header>
  );
}
