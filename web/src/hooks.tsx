// How components reach the page state: one App in a context, re-rendered on every change.

import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import type { App, PageState } from "./app";

export const AppContext = createContext<App | null>(null);

export function useApp(): [App, PageState] {
  const app = useContext(AppContext);
  if (!app) throw new Error("no App in context");
  const [, setTick] = useState(0);
  const rendered = app.state;
  useEffect(() => {
    const unsubscribe = app.subscribe(() => setTick((n) => n + 1));
    // a change between this render and the subscription would otherwise go unseen
    if (app.state !== rendered) setTick((n) => n + 1);
    return unsubscribe;
  }, [app]);
  return [app, rendered];
}
