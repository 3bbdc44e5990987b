import { BookOpen, MessagesSquare, NotebookPen, Orbit, PanelLeftClose, PanelLeftOpen } from "lucide-react";
import type { ReactNode } from "react";
import { Tab, TabList, TabPanel, Tabs } from "react-aria-components";
import { useI18n } from "../i18n/I18nProvider";
import { SidebarView } from "./registry";
import { TABS, type TabId } from "./screens";
import type { ShellServices, ShellView } from "./services";

const TAB_ICONS: Record<TabId, ReactNode> = {
  notes: <NotebookPen aria-hidden size={16} />,
  wiki: <BookOpen aria-hidden size={16} />,
  core: <Orbit aria-hidden size={16} />,
  dialogue: <MessagesSquare aria-hidden size={16} />,
};

interface ShellSidebarProps {
  activeTab: TabId;
  collapsed: boolean;
  onToggle(): void;
  onSelectTab(tab: TabId): void;
  shell: ShellServices;
  view: ShellView;
}

// The sidebar: its toggle, the four tabs and the active tab's panel.
export function ShellSidebar({ activeTab, collapsed, onToggle, onSelectTab, shell, view }: ShellSidebarProps) {
  const { t } = useI18n();
  const tabSpec = TABS.find((tab) => tab.id === activeTab)!;
  return (
    <aside className="sidebar" aria-label={t("shell.sidebar.label")}>
      <Tabs className="sidebar__tabs" selectedKey={activeTab} onSelectionChange={(key) => onSelectTab(key as TabId)}>
        <div className="sidebar__top">
          <button
            type="button"
            className="icon-button sidebar__toggle"
            aria-label={t(collapsed ? "sidebar.open" : "sidebar.close")}
            title={t(collapsed ? "sidebar.open" : "sidebar.close")}
            aria-expanded={!collapsed}
            onClick={onToggle}
          >
            {collapsed ? <PanelLeftOpen aria-hidden size={16} /> : <PanelLeftClose aria-hidden size={16} />}
          </button>
          {!collapsed && (
            <TabList className="sidebar__tab-list" aria-label={t("shell.sidebar.tabs")}>
              {TABS.map((tab) => (
                <Tab key={tab.id} id={tab.id} className="sidebar__tab" data-tab-id={tab.id} onPress={() => onSelectTab(tab.id)}>
                  {TAB_ICONS[tab.id]}
                  <span>{t(tab.label)}</span>
                </Tab>
              ))}
            </TabList>
          )}
        </div>
        {!collapsed && (
          // One panel per tab, mounted afresh: a panel kept across tabs keeps the
          // id of the first, and the chosen tab would point at no panel.
          <TabPanel key={activeTab} id={activeTab} className="sidebar__panel" aria-label={t(tabSpec.title)}>
            <h2 className="sidebar__title">{t(tabSpec.title)}</h2>
            <SidebarView tabId={activeTab} shell={shell} view={view} />
          </TabPanel>
        )}
      </Tabs>
    </aside>
  );
}
