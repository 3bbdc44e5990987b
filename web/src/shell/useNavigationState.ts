import { useCallback, useEffect, useRef, useState } from "react";
import { getModel as getTabModel, lastChangeCause, openNoteTab, setModel as setTabModel, subscribe as subscribeTabs } from "../editor/tabStore";
import { activeTabChange, activeTabFacts } from "../editor/tabs";
import * as nav from "./navigation";

// The navigation history and the editor tab shown with it. `onTabLoadError`
// hears of a closed note's tab that back or forward could not open again.
export function useNavigationState(onTabLoadError: (error: unknown) => void) {
  const [navigation, setNavigation] = useState(() => nav.initialNavigation());
  const navigationRef = useRef(navigation);
  const changeNavigation = useCallback((change: (navigation: nav.Navigation) => nav.Navigation) => {
    navigationRef.current = change(navigationRef.current);
    setNavigation(navigationRef.current);
  }, []);
  const loadErrorRef = useRef(onTabLoadError);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  loadErrorRef.current = onTabLoadError;

  // The editor tab shown belongs to the navigation state: activating a tab
  // anywhere (the strip, a shortcut, the notes sidebar, a link, a closed
  // neighbour) shows the editor and records an entry; a tab that takes a new
  // key keeps its entries; the tabs restored at start replace the first one.
  useEffect(() => {
    let seen = getTabModel();
    return subscribeTabs(() => {
      const previous = seen;
      const next = getTabModel();
      seen = next;
      const change = activeTabChange(previous, next);
      if (change === "none") return;
      const facts = activeTabFacts(next);
      if (change === "rekeyed") {
        changeNavigation((n) => nav.rekeyEditorTab(n, previous.active, facts));
        return;
      }
      if (lastChangeCause() === "restore") {
        changeNavigation((n) => nav.amend(n, facts));
        return;
      }
      // Back or forward asked for this tab: the entry is already current.
      const shown = navigationRef.current.current;
      if (shown.activeScreen === "textEditor" && shown.textEditorSessionKey === facts.textEditorSessionKey) return;
      changeNavigation((n) => nav.showEditorTab(n, facts));
    });
  }, [changeNavigation]);

  // Back and forward restore an entry whole, the editor tab with it: an open
  // tab becomes active again, a closed note's tab is opened anew; a draft that
  // is gone leaves the tab shown, and the entry says so.
  const goThroughHistory = useCallback(
    (move: "back" | "forward") => {
      changeNavigation(move === "back" ? nav.back : nav.forward);
      const entry = navigationRef.current.current;
      if (entry.activeScreen !== "textEditor") return;
      const tabs = getTabModel();
      const key = entry.textEditorSessionKey;
      if (tabs.active === key) return;
      const settle = () => changeNavigation((n) => nav.amend(n, activeTabFacts(getTabModel())));
      if (tabs.order.includes(key)) setTabModel((m) => ({ ...m, active: key }));
      else if (entry.noteSourceId !== null) {
        openNoteTab(entry.noteSourceId, false).catch((error: unknown) => {
          loadErrorRef.current(error);
          settle();
        });
      } else settle();
    },
    [changeNavigation],
  );

  return { navigation, navigationRef, changeNavigation, goThroughHistory };
}
