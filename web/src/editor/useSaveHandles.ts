import { useCallback, useEffect, useRef } from "react";
import { registerPendingWork } from "../shell/leaveGuard";
import { getModel } from "./tabStore";
import * as tabs from "./tabs";

// The shown editor's ways to save now and to wait for its running save; the
// leave guard saves the shown document with them and counts the tabs still
// unsaved.
export function useSaveHandles() {
  const activeFlush = useRef<(() => Promise<void>) | null>(null);
  const activeSettle = useRef<(() => Promise<void>) | null>(null);
  useEffect(
    () =>
      registerPendingWork({
        flush: () => activeFlush.current?.() ?? Promise.resolve(),
        unsavedCount: () => Object.values(getModel().states).filter((s) => s.saveStatus === "unsaved" && !tabs.isUntouchedNewTab(s)).length,
      }),
    [],
  );
  const registerFlush = useCallback((flush: (() => Promise<void>) | null) => {
    activeFlush.current = flush;
  }, []);
  const registerSettle = useCallback((settle: (() => Promise<void>) | null) => {
    activeSettle.current = settle;
  }, []);
  return { activeFlush, activeSettle, registerFlush, registerSettle };
}

export type SaveHandles = ReturnType<typeof useSaveHandles>;
