import { useDeferredValue, useEffect, useMemo, useState } from "react";
import { useI18n } from "../i18n/I18nProvider";
import { STORAGE_KEYS, writeStored } from "../ipc/storage";
import type { SidebarPanelProps } from "../shell/services";
import {
  clampPage,
  type ConceptSummary,
  pageCount,
  pageItems,
  pageSummary,
  readStoredExpanded,
  readStoredView,
  type SortDirection,
  type SortKey,
  sortSummaries,
  type WikiIndexScope,
} from "./model";
import { INDEX_RELOAD_INTERVAL_MS, useThrottledValue } from "./refresh";
import { useBrowseList } from "./useBrowseList";
import { useConceptTree } from "./useConceptTree";
import { useDuplicates } from "./useDuplicates";
import { useIndexCounts } from "./useIndexCounts";
import { useKnownTags } from "./useKnownTags";
import { BrowseToolbar, ConceptItem, DuplicateList, ErrorBox, IndexControls } from "./WikiIndexParts";
import "./wiki.css";

function readSession(key: string): string | null {
  try {
    return globalThis.sessionStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

interface WikiIndexProps extends SidebarPanelProps {
  scope?: WikiIndexScope;
}

// The panel of the wiki tab: the concept tree from the top-level concepts
// down, with sort, search, tag filters and paging, and a second view of the
// duplicate candidates that maintenance found.
export function WikiIndexSidebar({ shell, view, scope = "wiki" }: WikiIndexProps) {
  const { t, locale } = useI18n();
  const activeConceptId = view.navigation.wikiConceptId;
  // Concept data may change many times a second (an extraction run): the
  // index reloads at most once a second, and always after the last change.
  const refreshKey = useThrottledValue(view.refreshKeys.wikiIndex, INDEX_RELOAD_INTERVAL_MS);

  const [subview, setSubview] = useState(() => readStoredView(readSession(STORAGE_KEYS.wikiIndexSubtab)));
  const [controlsExpanded, setControlsExpanded] = useState(() => readStoredExpanded(readSession(STORAGE_KEYS.wikiIndexControlsExpanded)));
  const [sortKey, setSortKey] = useState<SortKey>("importance");
  const [direction, setDirection] = useState<SortDirection>("desc");
  const [search, setSearch] = useState("");
  const deferredSearch = useDeferredValue(search);
  const [tags, setTags] = useState<string[]>([]);
  const [page, setPage] = useState(0);
  const [reload, setReload] = useState(0);

  const chooseSubview = (next: "browse" | "duplicates") => {
    setSubview(next);
    writeStored(STORAGE_KEYS.wikiIndexSubtab, next, "session");
  };
  const toggleControls = () => {
    setControlsExpanded((open) => {
      writeStored(STORAGE_KEYS.wikiIndexControlsExpanded, String(!open), "session");
      return !open;
    });
  };

  const { knownTags, learnTags, relearnTags } = useKnownTags(scope, locale);
  const { expanded, children, reloadUnfolded, toggleExpansion } = useConceptTree(scope, learnTags);
  const browse = useBrowseList({
    shown: subview === "browse",
    search: deferredSearch,
    tags,
    sortKey,
    scope,
    refreshKey,
    reload,
    learnTags,
    relearnTags,
    reloadUnfolded,
  });
  const counts = useIndexCounts(refreshKey, reload);
  const duplicates = useDuplicates(subview === "duplicates", refreshKey, reload);

  // The list as shown: sorted again here, then paged.
  const sorted = useMemo(
    () => (browse.phase === "success" ? sortSummaries(browse.items, sortKey, direction, locale) : []),
    [browse, sortKey, direction, locale],
  );
  // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
  useEffect(() => setPage(0), [subview, deferredSearch, scope, tags, sortKey, direction]);
  // eslint-disable-next-line react-hooks/set-state-in-effect -- resets with the input it follows, in the same commit as before
  useEffect(() => setPage((current) => clampPage(current, sorted.length)), [sorted.length]);
  const shownPage = clampPage(page, sorted.length);
  const summary = pageSummary(shownPage, sorted.length);
  const lastPage = pageCount(sorted.length) - 1;

  const select = (conceptId: string) => shell.onOpenScreen({ screenId: "wikiPage", tabId: scope, conceptId });
  const retry = () => setReload((count) => count + 1);
  const filtered = tags.length > 0 || search.trim() !== "";
  const tagChoices = useMemo(() => {
    const all = new Set([...knownTags, ...tags]);
    const collator = new Intl.Collator(locale);
    return [...all].sort((a, b) => collator.compare(a, b));
  }, [knownTags, tags, locale]);

  const renderItems = (items: readonly ConceptSummary[], depth: number) => (
    <ul className="wiki-index__items" role={depth === 0 ? "list" : "group"}>
      {items.map((item) => (
        <ConceptItem
          key={`${item.conceptId}:${item.viaRelation}`}
          item={item}
          depth={depth}
          active={item.conceptId === activeConceptId}
          expanded={expanded.has(item.conceptId)}
          childState={children.get(item.conceptId)}
          onToggle={() => toggleExpansion(item)}
          onSelect={() => select(item.conceptId)}
          renderChildren={(list) => renderItems(list, depth + 1)}
        />
      ))}
    </ul>
  );

  return (
    <section className="wiki-index" aria-label={t("sidebar.wikiIndex.workspace.label")} data-scope={scope}>
      <IndexControls
        expanded={controlsExpanded}
        onToggle={toggleControls}
        sortKey={sortKey}
        onSort={setSortKey}
        search={search}
        onSearch={setSearch}
        tags={tags}
        setTags={setTags}
        tagChoices={tagChoices}
        filtered={filtered}
      />

      <div className="wiki-index__subtabs" role="group" aria-label={t("sidebar.wikiIndex.subtabs.label")}>
        {(["browse", "duplicates"] as const).map((id) => {
          const count = counts === null ? null : id === "browse" ? counts.allConcepts : counts.duplicates;
          return (
            <button key={id} type="button" className="wiki-index__subtab" data-subview={id} aria-pressed={subview === id} onClick={() => chooseSubview(id)}>
              <span>{t(id === "browse" ? "sidebar.wikiIndex.subtabs.browse" : "sidebar.wikiIndex.subtabs.duplicates")}</span>
              {count !== null && (
                <span className="wiki-index__count" data-highlight={id === "duplicates" && count > 0}>
                  {count}
                </span>
              )}
            </button>
          );
        })}
      </div>

      {subview === "browse" ? (
        <div className="wiki-index__view">
          {browse.phase === "success" && (
            <BrowseToolbar
              shownPage={shownPage}
              lastPage={lastPage}
              summary={summary}
              setPage={setPage}
              direction={direction}
              onFlipDirection={() => setDirection((current) => (current === "asc" ? "desc" : "asc"))}
            />
          )}
          {browse.phase === "loading" && <p className="wiki-status">{t("sidebar.wikiIndex.status.loading")}</p>}
          {browse.phase === "empty" && (
            <p className="wiki-status">
              {t(
                filtered
                  ? "sidebar.wikiIndex.status.empty.filtered"
                  : scope === "core"
                    ? "sidebar.wikiIndex.status.empty.core"
                    : "sidebar.wikiIndex.status.empty.wiki",
              )}
            </p>
          )}
          {browse.phase === "error" && <ErrorBox t={t} message={browse.message} onRetry={retry} />}
          {browse.phase === "success" && renderItems(pageItems(sorted, shownPage), 0)}
        </div>
      ) : (
        <div className="wiki-index__view">
          {(duplicates.phase === "loading" || duplicates.phase === "idle") && <p className="wiki-status">{t("sidebar.wikiIndex.status.loading")}</p>}
          {duplicates.phase === "empty" && <p className="wiki-status">{t("sidebar.wikiIndex.status.empty.duplicates")}</p>}
          {duplicates.phase === "error" && <ErrorBox t={t} message={duplicates.message} onRetry={retry} />}
          {duplicates.phase === "success" && <DuplicateList items={duplicates.items} select={select} />}
        </div>
      )}
    </section>
  );
}
