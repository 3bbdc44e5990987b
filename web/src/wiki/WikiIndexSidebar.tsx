import { ArrowDownWideNarrow, ArrowUpNarrowWide, ChevronDown, ChevronLeft, ChevronRight } from "lucide-react";
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useI18n, type Translate } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { STORAGE_KEYS, writeStored } from "../ipc/storage";
import type { SidebarPanelProps } from "../shell/services";
import * as gateway from "./gateway";
import { LevelBadge } from "./LevelBadge";
import {
  canExpand,
  clampPage,
  type ConceptSummary,
  type DuplicateCandidate,
  failureLine,
  MAX_INDENT_DEPTH,
  mediumDate,
  mergeKnownTags,
  pageCount,
  pageItems,
  pageSummary,
  readStoredExpanded,
  readStoredView,
  relativeUpdated,
  type SidebarCounts,
  type SortDirection,
  type SortKey,
  sortSummaries,
  surpriseKey,
  surpriseMarkKey,
  toggleTag,
} from "./model";
import { INDEX_RELOAD_INTERVAL_MS, useThrottledValue } from "./refresh";
import "./wiki.css";

type ListState<T> =
  { phase: "idle" } | { phase: "loading" } | { phase: "empty" } | { phase: "success"; items: T[] } | { phase: "error"; message: string | null };

type ChildState = ListState<ConceptSummary>;

function readSession(key: string): string | null {
  try {
    return globalThis.sessionStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function failureOf(error: unknown): string | null {
  const message = errorText(error, "");
  return message === "" ? null : message;
}

export type WikiIndexScope = "wiki" | "core";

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
  const [browse, setBrowse] = useState<ListState<ConceptSummary>>({ phase: "loading" });
  const [duplicates, setDuplicates] = useState<ListState<DuplicateCandidate>>({ phase: "idle" });
  const [counts, setCounts] = useState<SidebarCounts | null>(null);
  const [sortKey, setSortKey] = useState<SortKey>("importance");
  const [direction, setDirection] = useState<SortDirection>("desc");
  const [search, setSearch] = useState("");
  const deferredSearch = useDeferredValue(search);
  const [tags, setTags] = useState<string[]>([]);
  const [knownTags, setKnownTags] = useState<string[]>([]);
  const [page, setPage] = useState(0);
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const [children, setChildren] = useState<ReadonlyMap<string, ChildState>>(() => new Map());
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

  // A change of scope starts the tree and its tags afresh.
  const expansionTokens = useRef(new Map<string, number>());
  const nextToken = useRef(0);
  useEffect(() => {
    setKnownTags([]);
    setExpanded(new Set());
    setChildren(new Map());
    expansionTokens.current.clear();
  }, [scope]);

  const learnTags = useCallback((list: readonly ConceptSummary[]) => setKnownTags((known) => mergeKnownTags(known, list, locale)), [locale]);
  const loadChildren = (id: string) => {
    const token = ++nextToken.current;
    expansionTokens.current.set(id, token);
    gateway.listChildren(id).then(
      (list) => {
        if (expansionTokens.current.get(id) !== token) return;
        learnTags(list);
        setChildren((map) => new Map(map).set(id, list.length === 0 ? { phase: "empty" } : { phase: "success", items: list }));
      },
      (error: unknown) => {
        if (expansionTokens.current.get(id) !== token) return;
        setChildren((map) => new Map(map).set(id, { phase: "error", message: failureOf(error) }));
      },
    );
  };
  const expandedRef = useRef(expanded);
  expandedRef.current = expanded;
  // Branches that are folded are dropped (read again when unfolded); the
  // unfolded ones keep showing their items until the new ones arrive.
  const reloadUnfolded = () => {
    setChildren((map) => new Map([...map].filter(([id]) => expandedRef.current.has(id))));
    for (const id of expandedRef.current) loadChildren(id);
  };

  // After the concepts changed (a tag edited on a page, an extraction), the
  // tags seen before may belong to no concept any more: the next lists are
  // learnt afresh, and the unfolded branches are read again with them.
  const seenRefreshKey = useRef(refreshKey);
  const tagsStale = useRef(false);
  if (seenRefreshKey.current !== refreshKey) {
    seenRefreshKey.current = refreshKey;
    tagsStale.current = true;
  }

  const latestBrowse = useRef(0);
  useEffect(() => {
    if (subview !== "browse") return;
    const request = ++latestBrowse.current;
    setBrowse({ phase: "loading" });
    gateway.listTopLevelConcepts(deferredSearch, tags, sortKey).then(
      (list) => {
        if (request !== latestBrowse.current) return;
        const scoped = scope === "core" ? list.filter((summary) => summary.isCore) : list;
        if (tagsStale.current) {
          tagsStale.current = false;
          setKnownTags(mergeKnownTags([], scoped, locale));
          reloadUnfolded();
        } else learnTags(scoped);
        setBrowse(scoped.length === 0 ? { phase: "empty" } : { phase: "success", items: scoped });
      },
      (error: unknown) => {
        if (request === latestBrowse.current) setBrowse({ phase: "error", message: failureOf(error) });
      },
    );
    // eslint-disable-next-line react-hooks/exhaustive-deps -- reloadUnfolded reads the latest state through refs
  }, [subview, deferredSearch, tags, sortKey, scope, refreshKey, reload, learnTags, locale]);

  const latestCounts = useRef(0);
  useEffect(() => {
    const request = ++latestCounts.current;
    gateway.listSidebarCounts().then(
      (next) => request === latestCounts.current && setCounts(next),
      () => {},
    );
  }, [refreshKey, reload]);

  const latestDuplicates = useRef(0);
  useEffect(() => {
    if (subview !== "duplicates") return;
    const request = ++latestDuplicates.current;
    setDuplicates({ phase: "loading" });
    gateway.listDuplicateCandidates().then(
      (list) => {
        if (request === latestDuplicates.current) setDuplicates(list.length === 0 ? { phase: "empty" } : { phase: "success", items: list });
      },
      (error: unknown) => {
        if (request === latestDuplicates.current) setDuplicates({ phase: "error", message: failureOf(error) });
      },
    );
  }, [subview, refreshKey, reload]);

  // The list as shown: sorted again here, then paged.
  const sorted = useMemo(
    () => (browse.phase === "success" ? sortSummaries(browse.items, sortKey, direction, locale) : []),
    [browse, sortKey, direction, locale],
  );
  useEffect(() => setPage(0), [subview, deferredSearch, scope, tags, sortKey, direction]);
  useEffect(() => setPage((current) => clampPage(current, sorted.length)), [sorted.length]);
  const shownPage = clampPage(page, sorted.length);
  const summary = pageSummary(shownPage, sorted.length);
  const lastPage = pageCount(sorted.length) - 1;

  const toggleExpansion = (summaryItem: ConceptSummary) => {
    const id = summaryItem.conceptId;
    if (expanded.has(id)) {
      // Collapsing forgets a request still on its way.
      expansionTokens.current.delete(id);
      setExpanded((set) => {
        const next = new Set(set);
        next.delete(id);
        return next;
      });
      setChildren((map) => {
        const state = map.get(id);
        if (state?.phase !== "loading") return map;
        const next = new Map(map);
        next.delete(id);
        return next;
      });
      return;
    }
    setExpanded((set) => new Set(set).add(id));
    const known = children.get(id);
    if (known !== undefined && known.phase !== "error") return;
    setChildren((map) => new Map(map).set(id, { phase: "loading" }));
    loadChildren(id);
  };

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
      <div className="wiki-index__controls" data-expanded={controlsExpanded}>
        <button
          type="button"
          className="wiki-index__controls-toggle"
          aria-expanded={controlsExpanded}
          aria-label={t(controlsExpanded ? "sidebar.wikiIndex.controls.toggle.collapse" : "sidebar.wikiIndex.controls.toggle.expand")}
          onClick={toggleControls}
        >
          <span aria-hidden>{controlsExpanded ? "▾" : "▸"}</span>
          <span>{t("sidebar.wikiIndex.controls.title")}</span>
        </button>
        {controlsExpanded && (
          <div className="wiki-index__controls-body">
            <div className="wiki-index__field" role="group" aria-label={t("sidebar.wikiIndex.sort.label")}>
              <span className="wiki-index__field-label">{t("sidebar.wikiIndex.sort.label")}</span>
              <div className="wiki-segmented">
                {(
                  [
                    ["importance", "sidebar.wikiIndex.sort.option.importance"],
                    ["surprise", "sidebar.wikiIndex.sort.option.surprise"],
                    ["updated_at", "sidebar.wikiIndex.sort.option.updated"],
                  ] as const
                ).map(([key, label]) => (
                  <button
                    key={key}
                    type="button"
                    className="wiki-segmented__button"
                    data-sort={key}
                    aria-pressed={sortKey === key}
                    onClick={() => setSortKey(key)}
                  >
                    {t(label)}
                  </button>
                ))}
              </div>
            </div>
            <label className="wiki-index__field">
              <span className="wiki-index__field-label">{t("sidebar.wikiIndex.search.label")}</span>
              <input
                type="search"
                className="field wiki-index__search"
                value={search}
                placeholder={t("sidebar.wikiIndex.search.placeholder")}
                onChange={(event) => setSearch(event.target.value)}
              />
            </label>
            <div className="wiki-index__field" role="group" aria-label={t("sidebar.wikiIndex.filter.label")}>
              <div className="wiki-index__field-row">
                <span className="wiki-index__field-label">{t("sidebar.wikiIndex.filter.label")}</span>
                {filtered && (
                  <button
                    type="button"
                    className="link-button"
                    onClick={() => {
                      setTags([]);
                      setSearch("");
                    }}
                  >
                    {t("sidebar.wikiIndex.filter.clear")}
                  </button>
                )}
              </div>
              <span className="wiki-index__hint">{t("sidebar.wikiIndex.filter.hint")}</span>
              {tagChoices.length === 0 ? (
                <span className="wiki-index__hint">{t("sidebar.wikiIndex.filter.empty")}</span>
              ) : (
                <div className="wiki-index__tags">
                  {tagChoices.map((tag) => (
                    <button
                      key={tag}
                      type="button"
                      className="wiki-chip wiki-chip--toggle"
                      data-tag={tag}
                      aria-pressed={tags.includes(tag)}
                      onClick={() => setTags((selected) => toggleTag(selected, tag))}
                    >
                      #{tag}
                    </button>
                  ))}
                </div>
              )}
            </div>
          </div>
        )}
      </div>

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
            <div className="wiki-index__toolbar">
              <div className="wiki-pager" role="group" aria-label={t("sidebar.wikiIndex.pagination.groupLabel")}>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={t("sidebar.wikiIndex.pagination.previous")}
                  disabled={shownPage === 0}
                  onClick={() => setPage(shownPage - 1)}
                >
                  <ChevronLeft aria-hidden size={14} />
                </button>
                <span className="wiki-pager__summary" aria-label={t("sidebar.wikiIndex.pagination.a11ySummary", { ...summary })}>
                  {t("sidebar.wikiIndex.pagination.summary", { ...summary })}
                </span>
                <button
                  type="button"
                  className="icon-button"
                  aria-label={t("sidebar.wikiIndex.pagination.next")}
                  disabled={shownPage >= lastPage}
                  onClick={() => setPage(shownPage + 1)}
                >
                  <ChevronRight aria-hidden size={14} />
                </button>
              </div>
              <button
                type="button"
                className="icon-button wiki-index__direction"
                aria-label={t(direction === "asc" ? "sidebar.wikiIndex.direction.asc" : "sidebar.wikiIndex.direction.desc")}
                title={t(direction === "asc" ? "sidebar.wikiIndex.direction.asc" : "sidebar.wikiIndex.direction.desc")}
                aria-pressed={direction === "asc"}
                onClick={() => setDirection((current) => (current === "asc" ? "desc" : "asc"))}
              >
                {direction === "asc" ? <ArrowUpNarrowWide aria-hidden size={14} /> : <ArrowDownWideNarrow aria-hidden size={14} />}
              </button>
            </div>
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
          {duplicates.phase === "success" && (
            <ul className="wiki-index__items" role="list">
              {duplicates.items.map((pair) => (
                <li key={`${pair.conceptAId}|${pair.conceptBId}`} className="wiki-duplicate">
                  <div className="wiki-duplicate__pair">
                    <button type="button" className="link-button" onClick={() => select(pair.conceptAId)}>
                      {pair.conceptAName}
                    </button>
                    <span aria-hidden>⇔</span>
                    <button type="button" className="link-button" onClick={() => select(pair.conceptBId)}>
                      {pair.conceptBName}
                    </button>
                  </div>
                  <div className="wiki-badges">
                    <span className="wiki-badge">
                      {t("sidebar.wikiIndex.duplicates.confidence")} {Math.round(pair.confidence * 100)}%
                    </span>
                    {pair.lastSeenAt !== "" && (
                      <span className="wiki-badge">
                        {t("sidebar.wikiIndex.duplicates.lastSeen")} {mediumDate(pair.lastSeenAt, locale)}
                      </span>
                    )}
                  </div>
                  {pair.evidence !== "" && <p className="wiki-duplicate__evidence">{pair.evidence}</p>}
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </section>
  );
}

function ErrorBox({ t, message, onRetry }: { t: Translate; message: string | null; onRetry: () => void }) {
  return (
    <div className="wiki-alert" role="alert">
      <strong>{t("sidebar.wikiIndex.status.error.title")}</strong>
      <span>{failureLine(message, t("sidebar.wikiIndex.status.error.fallback"))}</span>
      <button type="button" className="button" onClick={onRetry}>
        {t("sidebar.wikiIndex.status.error.retry")}
      </button>
    </div>
  );
}

interface ConceptItemProps {
  item: ConceptSummary;
  depth: number;
  active: boolean;
  expanded: boolean;
  childState: ChildState | undefined;
  onToggle: () => void;
  onSelect: () => void;
  renderChildren: (list: readonly ConceptSummary[]) => ReactNode;
}

function ConceptItem({ item, depth, active, expanded, childState, onToggle, onSelect, renderChildren }: ConceptItemProps) {
  const { t, locale } = useI18n();
  // Each level steps in once more, up to the deepest indented level.
  const childIndent = depth + 1 <= MAX_INDENT_DEPTH ? "calc(14px * var(--font-scale))" : "0px";
  const expandable = canExpand(item.level);
  return (
    <li className="wiki-item" data-concept-id={item.conceptId} data-depth={depth}>
      <div className="wiki-item__row">
        {expandable ? (
          <button
            type="button"
            className="icon-button wiki-item__toggle"
            aria-expanded={expanded}
            aria-label={t(expanded ? "sidebar.wikiIndex.tree.collapse" : "sidebar.wikiIndex.tree.expand", { name: item.name })}
            onClick={onToggle}
          >
            {expanded ? <ChevronDown aria-hidden size={14} /> : <ChevronRight aria-hidden size={14} />}
          </button>
        ) : (
          <span className="wiki-item__spacer" aria-hidden />
        )}
        <button type="button" className="wiki-item__button" aria-pressed={active} onClick={onSelect}>
          <span className="wiki-item__name">{item.name}</span>
          <span className="wiki-item__description">{item.description !== "" ? item.description : t("sidebar.wikiIndex.description.empty")}</span>
          <span className="wiki-badges">
            <LevelBadge level={item.level} />
            <span className="wiki-badge" aria-label={`${t("sidebar.wikiIndex.badge.importance")} ${item.displayImportance.toFixed(2)}`}>
              {item.displayImportance.toFixed(2)}
            </span>
            {item.surprise !== "" && (
              <span
                className="wiki-badge"
                aria-label={`${t("sidebar.wikiIndex.badge.surprise")} ${surpriseKey(item.surprise) === null ? item.surprise : t(surpriseKey(item.surprise)!)}`}
              >
                {surpriseMarkKey(item.surprise) === null ? item.surprise : t(surpriseMarkKey(item.surprise)!)}
              </span>
            )}
            {item.isCore && <span className="wiki-badge wiki-badge--core">{t("sidebar.wikiIndex.badge.core")}</span>}
            {item.updatedAt !== "" && (
              <span className="wiki-badge wiki-badge--quiet" title={`${t("sidebar.wikiIndex.badge.updated")} ${mediumDate(item.updatedAt, locale)}`}>
                {relativeUpdated(item.updatedAt, locale)}
              </span>
            )}
          </span>
        </button>
      </div>
      {expanded && childState !== undefined && (
        <div className="wiki-item__children" style={{ paddingInlineStart: childIndent }}>
          {childState.phase === "loading" && <p className="wiki-status">{t("sidebar.wikiIndex.status.loading")}</p>}
          {childState.phase === "empty" && <p className="wiki-status">{t("sidebar.wikiIndex.tree.emptyChildren")}</p>}
          {childState.phase === "error" && (
            <div className="wiki-alert" role="alert">
              <span>{failureLine(childState.message, t("sidebar.wikiIndex.status.error.fallback"))}</span>
            </div>
          )}
          {childState.phase === "success" && renderChildren(childState.items)}
        </div>
      )}
    </li>
  );
}
