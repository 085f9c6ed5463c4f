// The frame every panel shares: a heading and the close button over a scrolling body.

import type { ComponentChildren } from "preact";
import { useApp } from "./hooks";

export function PanelFrame(props: { title: string; class?: string; children: ComponentChildren }) {
  const [app] = useApp();
  return (
    <section class={`panel ${props.class ?? ""}`} role="dialog" aria-label={props.title}>
      <header class="panel-head">
        <h2>{props.title}</h2>
        <button type="button" class="close" aria-label={app.t("btn.close")} title={app.t("btn.close")} onClick={() => app.closePanel()}>
          ×
        </button>
      </header>
      <div class="panel-body">{props.children}</div>
    </section>
  );
}
