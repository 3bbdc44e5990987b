import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { type ScreenId, type TabId } from "./screens";
import type { ShellPanelProps, SidebarPanelProps } from "./services";

// Screens and sidebar panels are mounted by id; the code that builds one
// registers it here. Until then the shell shows its title and one line saying
// it is not available yet.
type ScreenComponent = ComponentType<ShellPanelProps> | LazyExoticComponent<ComponentType<ShellPanelProps>>;
const screens = new Map<ScreenId, ScreenComponent>();
const sidebars = new Map<TabId, ComponentType<SidebarPanelProps>>();

export function registerScreen(id: ScreenId, component: ComponentType<ShellPanelProps>): void {
  screens.set(id, component);
}

// A screen the window does not show at start registers its loader instead:
// its code stays out of the start bundle (the build puts a dynamic import in
// a chunk of its own) and is fetched the first time the screen is shown.
export function registerLazyScreen(id: ScreenId, load: () => Promise<{ default: ComponentType<ShellPanelProps> }>): void {
  screens.set(id, lazy(load));
}

export function registerSidebar(id: TabId, component: ComponentType<SidebarPanelProps>): void {
  sidebars.set(id, component);
}

export function ScreenView({ screenId, ...props }: ShellPanelProps & { screenId: ScreenId }) {
  const Screen = screens.get(screenId);
  if (Screen === undefined) return <NotAvailable kind="screen" />;
  // The stage stays empty for the moment a lazy screen's code takes to arrive.
  return (
    <Suspense fallback={<div className="screen-loading" aria-busy="true" />}>
      {/* eslint-disable-next-line react-hooks/static-components -- the registry answers the one component registered for the id on every render */}
      <Screen {...props} />
    </Suspense>
  );
}

// The panel's title is shown above it by the shell.
export function SidebarView(props: SidebarPanelProps) {
  const Panel = sidebars.get(props.tabId);
  // eslint-disable-next-line react-hooks/static-components -- the registry answers the one component registered for the id on every render
  return Panel === undefined ? <NotAvailable kind="sidebar" /> : <Panel {...props} />;
}

function NotAvailable({ kind }: { kind: "screen" | "sidebar" }) {
  const { t } = useI18n();
  return (
    <div className={`not-available not-available--${kind}`}>
      <p className="not-available__line">{t(kind === "screen" ? "shell.placeholder.screen" : "shell.placeholder.sidebar")}</p>
    </div>
  );
}
