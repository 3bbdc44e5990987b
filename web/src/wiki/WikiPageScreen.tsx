import { ChevronDown, ChevronRight, Info, X } from "lucide-react";
import { Fragment, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useI18n, type Translate } from "../i18n/I18nProvider";
import { errorText } from "../ipc/errors";
import { isInShell } from "../ipc/shell";
import { openUrl } from "../ipc/shellOperations";
import type { ShellPanelProps } from "../shell/services";
import { BODY_INLINE } from "../markdown/blocks";
import { renderBlocks as renderMarkdown } from "../markdown/MarkdownBlocks";
import * as body from "./body";
import * as gateway from "./gateway";
import { LevelBadge } from "./LevelBadge";
import {
  type AliasResolution,
  applyTagChange,
  type ConceptRecord,
  draftTags,
  emptyRelationships,
  failureLine,
  hasRelationships,
  nextSurprise,
  RELATIONSHIP_GROUPS,
  type RelationshipGroups,
  shownFailure,
  type SourceSummary,
  surpriseKey,
  type SurpriseLevel,
} from "./model";
import { RevisionRequestsPanel } from "./RevisionRequestsPanel";
import { runTagEdit as sendTagEdit } from "./refresh";
import "./wiki.css";

type LoadState =
  | { phase: "empty" }
  | { phase: "loading"; id: string }
  | { phase: "success"; id: string; concept: ConceptRecord }
  | { phase: "error"; id: string; message: string | null };

type TagRetry = { action: "add" | "remove"; draft: string; tags: string[] };
interface EditState<R> {
  phase: "idle" | "pending" | "success" | "error";
  message: string;
  retry: R | null;
}
const IDLE = { phase: "idle", message: "", retry: null } as const;

function loadFailure(error: unknown): string | null {
  const detail = errorText(error, "");
  return detail === "" ? null : detail;
}

interface RenderContext {
  t: Translate;
  aliases: ReadonlyMap<string, AliasResolution>;
  sources: ReadonlyMap<string, SourceSummary>;
  openConcept: (id: string) => void;
  openSource: (summary: SourceSummary) => void;
  openLink: (href: string) => void;
}

// The concept page: header, badges, the body in sections with working links,
// the relationships, the user's tags and the revision requests at the end.
export default function WikiPageScreen({ shell, view }: ShellPanelProps) {
  const { t, locale } = useI18n();
  const surpriseWord = (level: string) => {
    const key = surpriseKey(level);
    return key === null ? level : t(key);
  };
  const conceptId = view.navigation.wikiConceptId ?? "";
  const sourceTab: "wiki" | "core" = view.navigation.wikiSourceTab === "core" ? "core" : "wiki";

  const [load, setLoad] = useState<LoadState>({ phase: "empty" });
  const [tagDraft, setTagDraft] = useState("");
  const [tagEdit, setTagEdit] = useState<EditState<TagRetry>>(IDLE);
  const [surpriseEdit, setSurpriseEdit] = useState<EditState<SurpriseLevel>>(IDLE);
  const [folds, setFolds] = useState<ReadonlyMap<string, boolean>>(() => new Map());
  const [sources, setSources] = useState<ReadonlyMap<string, SourceSummary>>(() => new Map());
  const [aliases, setAliases] = useState<ReadonlyMap<string, AliasResolution>>(() => new Map());
  const [relationships, setRelationships] = useState<RelationshipGroups>(emptyRelationships);

  const counters = useRef({ load: 0, quiet: 0, surprise: 0, tags: 0, sources: 0, aliases: 0, relationships: 0 });
  const shown = useRef("");
  const lastInput = useRef<string | null>(null);
  const loadedCanonical = useRef("");
  const pendingTags = useRef<{ action: "add" | "remove"; tags: string[] } | null>(null);
  const pendingSurprise = useRef<SurpriseLevel | null>(null);

  const shellRef = useRef(shell);
  shellRef.current = shell;
  const sourceTabRef = useRef(sourceTab);
  sourceTabRef.current = sourceTab;

  const startLoad = useCallback((id: string) => {
    setTagDraft("");
    setTagEdit(IDLE);
    setSurpriseEdit(IDLE);
    setFolds(new Map());
    setSources(new Map());
    setAliases(new Map());
    setRelationships(emptyRelationships());
    pendingTags.current = null;
    pendingSurprise.current = null;
    const request = ++counters.current.load;
    shown.current = id;
    loadedCanonical.current = "";
    if (id === "") {
      setLoad({ phase: "empty" });
      return;
    }
    setLoad({ phase: "loading", id });
    gateway.fetchConcept(id).then(
      (concept) => {
        if (request !== counters.current.load) return;
        const canonical = concept.canonicalId?.trim() || id;
        shown.current = canonical;
        loadedCanonical.current = canonical;
        if (canonical !== id) {
          shellRef.current.onOpenScreen({ screenId: "wikiPage", tabId: sourceTabRef.current, conceptId: canonical, replaceHistory: true });
        }
        setLoad({ phase: "success", id: canonical, concept });
        gateway.recordConceptView(canonical).catch(() => {});
      },
      (error: unknown) => {
        if (request === counters.current.load) setLoad({ phase: "error", id, message: loadFailure(error) });
      },
    );
  }, []);

  useEffect(() => {
    const id = conceptId.trim();
    const previous = lastInput.current;
    lastInput.current = id;
    // The shell echoing this screen's own redirect to the canonical concept.
    if (previous !== null && id !== previous && id !== "" && id === loadedCanonical.current) return;
    startLoad(id);
  }, [conceptId, startLoad]);

  const concept = load.phase === "success" ? load.concept : null;
  const canonicalId = load.phase === "success" ? load.id : "";
  const conceptBody = concept?.body ?? "";

  // Sources and concept links named in the body.
  useEffect(() => {
    if (canonicalId === "") return;
    const ids = body.sourceReferences(conceptBody);
    const request = ++counters.current.sources;
    if (ids.length === 0) {
      setSources(new Map());
    } else {
      gateway.listDataSourceSummaries(ids).then(
        (list) => {
          if (request !== counters.current.sources || shown.current !== canonicalId) return;
          setSources(new Map(list.map((summary) => [summary.sourceId.toLowerCase(), summary])));
        },
        () => {},
      );
    }
    const names = body.conceptLinks(conceptBody);
    const aliasRequest = ++counters.current.aliases;
    if (names.length === 0) {
      setAliases(new Map());
      return;
    }
    gateway.resolveConceptAliases(names).then(
      (list) => {
        if (aliasRequest !== counters.current.aliases || shown.current !== canonicalId) return;
        setAliases(new Map(list.map((entry) => [entry.requestedId, entry])));
      },
      () => {
        if (aliasRequest === counters.current.aliases) setAliases(new Map());
      },
    );
  }, [canonicalId, conceptBody]);

  useEffect(() => {
    if (canonicalId === "") return;
    const request = ++counters.current.relationships;
    gateway.fetchConceptRelationships(canonicalId).then(
      (groups) => {
        if (request === counters.current.relationships && shown.current === canonicalId) setRelationships(groups);
      },
      () => {
        if (request === counters.current.relationships) setRelationships(emptyRelationships());
      },
    );
  }, [canonicalId]);

  // A second read of the shown concept after an edit; an edit still on its
  // way is applied again on top of what it reads.
  const quietRefresh = useCallback(() => {
    const id = shown.current;
    if (id === "") return;
    const request = ++counters.current.quiet;
    gateway.fetchConcept(id).then(
      (next) => {
        if (request !== counters.current.quiet || shown.current !== id) return;
        setLoad((previous) => {
          if (previous.phase !== "success" || previous.id !== id) return previous;
          let merged: ConceptRecord = { ...next, mergedFrom: next.mergedFrom.length === 0 ? previous.concept.mergedFrom : next.mergedFrom };
          const tags = pendingTags.current;
          if (tags !== null) merged = { ...merged, tags: applyTagChange(merged.tags, tags.action, tags.tags) };
          if (pendingSurprise.current !== null) merged = { ...merged, surprise: pendingSurprise.current };
          return { ...previous, concept: merged };
        });
      },
      () => {},
    );
  }, []);

  const updateShown = (id: string, change: (concept: ConceptRecord) => ConceptRecord) =>
    setLoad((previous) => (previous.phase === "success" && previous.id === id ? { ...previous, concept: change(previous.concept) } : previous));

  const cycleSurprise = (level?: SurpriseLevel) => {
    if (surpriseEdit.phase === "pending" || concept === null) return;
    const target = level ?? nextSurprise(concept.surprise);
    const id = canonicalId;
    const request = ++counters.current.surprise;
    pendingSurprise.current = target;
    setSurpriseEdit({ phase: "pending", message: t("screen.wikiPage.surprise.saving"), retry: target });
    gateway.updateSurprise(id, target).then(
      () => {
        if (request !== counters.current.surprise || shown.current !== id) return;
        pendingSurprise.current = null;
        updateShown(id, (current) => ({ ...current, surprise: target }));
        setSurpriseEdit({ phase: "success", message: t("screen.wikiPage.surprise.success", { level: surpriseWord(target) }), retry: target });
        quietRefresh();
        shell.onWikiConceptChanged();
      },
      (error: unknown) => {
        if (request !== counters.current.surprise || shown.current !== id) return;
        pendingSurprise.current = null;
        setSurpriseEdit({ phase: "error", message: shownFailure(error, t("screen.wikiPage.surprise.error")), retry: target });
      },
    );
  };

  const runTagEdit = async (action: "add" | "remove", draft: string, tags: string[]) => {
    if (tagEdit.phase === "pending" || concept === null) return;
    if (tags.length === 0) {
      setTagEdit({ phase: "error", message: t("screen.wikiPage.tags.validation"), retry: null });
      return;
    }
    const id = canonicalId;
    const request = ++counters.current.tags;
    pendingTags.current = { action, tags };
    setTagEdit({ phase: "pending", message: t("screen.wikiPage.tags.saving"), retry: { action, draft, tags } });
    await sendTagEdit({
      tags,
      send: (tag) => gateway.changeTag(action, id, tag),
      isCurrent: () => request === counters.current.tags && shown.current === id,
      settle: (failure) => {
        pendingTags.current = null;
        if (failure !== null) {
          setTagEdit({ phase: "error", message: shownFailure(failure, t("screen.wikiPage.tags.error")), retry: { action, draft, tags } });
          return;
        }
        updateShown(id, (shownConcept) => ({ ...shownConcept, tags: applyTagChange(shownConcept.tags, action, tags) }));
        if (action === "add") setTagDraft("");
        const message =
          action === "remove"
            ? t("screen.wikiPage.tags.removed", { tag: tags[0] })
            : tags.length === 1
              ? t("screen.wikiPage.tags.added", { tag: tags[0] })
              : t("screen.wikiPage.tags.addedMultiple", { tags: tags.join(", ") });
        setTagEdit({ phase: "success", message, retry: null });
        shell.onWikiConceptChanged();
      },
      refresh: quietRefresh,
    });
  };

  const addDraft = () => void runTagEdit("add", tagDraft, draftTags(tagDraft));
  const retryTags = () => {
    const retry = tagEdit.retry;
    if (retry === null) return;
    if (retry.action === "add") {
      setTagDraft(retry.draft);
      void runTagEdit("add", retry.draft, draftTags(retry.draft));
    } else void runTagEdit("remove", retry.draft, retry.tags);
  };

  const sections = useMemo(() => body.splitSections(conceptBody, { locale }), [conceptBody, locale]);

  const context: RenderContext = {
    t,
    aliases,
    sources,
    openConcept: (id) => shell.onOpenScreen({ screenId: "wikiPage", tabId: sourceTab, conceptId: id }),
    openSource: (summary) =>
      shell.onOpenDataSource({ sourceId: summary.sourceId, sourceType: summary.sourceType, filePath: summary.filePath, folderPath: summary.folderPath }),
    openLink: (href) => {
      if (!isInShell()) {
        window.open(href, "_blank", "noopener,noreferrer");
        return;
      }
      openUrl(href).catch((error: unknown) => shell.onPushToast(t("toast.commandError.title"), errorText(error, href), "error"));
    },
  };

  if (load.phase === "empty") {
    return (
      <div className="wiki-page wiki-page--state" aria-label={t("screen.wikiPage.workspace.label")}>
        <div className="wiki-state">
          <h2 className="wiki-state__title">{t("screen.wikiPage.empty.title")}</h2>
          <p>{t(sourceTab === "core" ? "screen.wikiPage.empty.copy.core" : "screen.wikiPage.empty.copy.wiki")}</p>
        </div>
      </div>
    );
  }
  if (load.phase === "loading") {
    return (
      <div className="wiki-page wiki-page--state" aria-label={t("screen.wikiPage.workspace.label")} aria-busy="true">
        <div className="wiki-state">
          <h2 className="wiki-state__title">{t("screen.wikiPage.loading.title")}</h2>
          <p>
            {t("screen.wikiPage.loading.copy")} <code>{load.id}</code>
          </p>
        </div>
      </div>
    );
  }
  if (load.phase === "error") {
    return (
      <div className="wiki-page wiki-page--state" aria-label={t("screen.wikiPage.workspace.label")}>
        <div className="wiki-state wiki-alert" role="alert">
          <h2 className="wiki-state__title">{t("screen.wikiPage.error.title")}</h2>
          <p>{failureLine(load.message, t("screen.wikiPage.error.fallback"))}</p>
          <button type="button" className="button" onClick={() => startLoad(load.id)}>
            {t("screen.wikiPage.error.retry")}
          </button>
        </div>
      </div>
    );
  }

  const shownConcept = load.concept;
  const next = nextSurprise(shownConcept.surprise);

  const firstMerge = shownConcept.mergedFrom[0];
  const mergeTooltip = shownConcept.mergedFrom
    .map((merge) =>
      t("screen.wikiPage.alias.noticeTooltip", {
        mergedAt: merge.mergedAt ?? t("screen.wikiPage.alias.noMergedAt"),
        rationale: merge.rationale ?? t("screen.wikiPage.alias.noRationale"),
      }),
    )
    .join("\n");

  return (
    <article className="wiki-page" aria-label={t("screen.wikiPage.workspace.label")} data-concept-id={load.id}>
      <header className="wiki-page__header">
        <span className="wiki-page__eyebrow">{t("screen.wikiPage.concept.label")}</span>
        <InfoTip label={t("screen.wikiPage.concept.infoLabel")} body={t("screen.wikiPage.concept.infoBody")} />
        <span className="wiki-pill">{t("screen.wikiPage.readOnly")}</span>
      </header>

      <section className="wiki-panel wiki-hero">
        <h2 className="wiki-hero__name">{shownConcept.name}</h2>
        {firstMerge !== undefined && (
          <p className="wiki-hero__merge">
            <span>{t("screen.wikiPage.alias.notice", { name: firstMerge.oldName })}</span>
            <InfoTip label={t("screen.wikiPage.alias.infoLabel")} body={mergeTooltip} />
          </p>
        )}
        <p className="wiki-hero__description">{shownConcept.description.trim() !== "" ? shownConcept.description : t("screen.wikiPage.description.empty")}</p>
        <div className="wiki-badges wiki-hero__badges">
          <LevelBadge level={shownConcept.level} />
          <span className="wiki-badge" data-badge="importance">
            {t("screen.wikiPage.metadata.importance")} {shownConcept.displayImportance.toFixed(2)}
            <InfoTip label={t("screen.wikiPage.importance.infoLabel")} body={t("screen.wikiPage.importance.infoBody")} />
          </span>
          <span className="wiki-badge wiki-badge--action">
            <button
              type="button"
              className="wiki-surprise"
              data-surprise={shownConcept.surprise}
              aria-label={t("screen.wikiPage.surprise.action", { level: surpriseWord(next) })}
              title={t("screen.wikiPage.surprise.infoBody")}
              disabled={surpriseEdit.phase === "pending"}
              onClick={() => cycleSurprise()}
            >
              {t("screen.wikiPage.metadata.surprise")} {surpriseWord(shownConcept.surprise)}
            </button>
            <InfoTip label={t("screen.wikiPage.surprise.infoLabel")} body={t("screen.wikiPage.surprise.infoBody")} />
          </span>
          {shownConcept.isCore && <span className="wiki-badge wiki-badge--core">{t("screen.wikiPage.metadata.core")}</span>}
        </div>
        {surpriseEdit.phase !== "idle" && (
          <Feedback
            edit={surpriseEdit}
            retryLabel={t("screen.wikiPage.error.retry")}
            onRetry={surpriseEdit.retry === null ? null : () => cycleSurprise(surpriseEdit.retry!)}
            kind="surprise"
          />
        )}
      </section>

      <section className="wiki-panel wiki-body" aria-label={t("screen.wikiPage.body.documentLabel")}>
        <div className="wiki-panel__heading">
          <h3>{t("screen.wikiPage.body.title")}</h3>
          <span className="wiki-panel__note">{t("screen.wikiPage.body.readOnly")}</span>
        </div>
        {sections.length === 0 ? (
          <p className="wiki-status">{t("screen.wikiPage.body.empty")}</p>
        ) : (
          sections.map((section) =>
            section.kind === "default" ? (
              <div key={section.key} className="wiki-section" data-section-kind="default">
                {renderBlocks(section.body, context)}
              </div>
            ) : (
              <FoldingSection
                key={section.key}
                section={section}
                expanded={folds.get(section.key) ?? false}
                onToggle={() => setFolds((map) => new Map(map).set(section.key, !(map.get(section.key) ?? false)))}
                context={context}
              />
            ),
          )
        )}
      </section>

      {hasRelationships(relationships) && (
        <section className="wiki-panel wiki-relationships">
          <div className="wiki-panel__heading">
            <h3>{t("screen.wikiPage.relationships.title")}</h3>
          </div>
          {RELATIONSHIP_GROUPS.filter((group) => relationships[group].length > 0).map((group) => (
            <div key={group} className="wiki-relationships__group" data-group={group}>
              <h4>{t(`screen.wikiPage.relationships.group.${group}`)}</h4>
              <ul>
                {relationships[group].map((entry) => (
                  <li key={entry.conceptId}>
                    <button type="button" className="wiki-relationship" data-concept-id={entry.conceptId} onClick={() => context.openConcept(entry.conceptId)}>
                      <span className="wiki-relationship__name">{entry.name}</span>
                      {entry.description !== "" && <span className="wiki-relationship__description">{entry.description}</span>}
                      {group === "duplicateCandidate" && entry.confidence !== null && <span className="wiki-badge">{Math.round(entry.confidence * 100)}%</span>}
                      {group === "duplicateCandidate" && entry.evidence !== null && <span className="wiki-relationship__description">{entry.evidence}</span>}
                    </button>
                  </li>
                ))}
              </ul>
            </div>
          ))}
        </section>
      )}

      <section className="wiki-panel wiki-tags">
        <div className="wiki-panel__heading">
          <h3>{t("screen.wikiPage.tags.title")}</h3>
          <span className="wiki-panel__note">{t("screen.wikiPage.tags.hint")}</span>
        </div>
        {shownConcept.tags.length === 0 ? (
          <p className="wiki-status">{t("screen.wikiPage.tags.empty")}</p>
        ) : (
          <ul className="wiki-tags__chips">
            {shownConcept.tags.map((tag) => (
              <li key={tag} className="wiki-chip" data-tag={tag}>
                <span>{tag}</span>
                <button
                  type="button"
                  className="wiki-chip__remove"
                  aria-label={t("screen.wikiPage.tags.remove", { tag })}
                  disabled={tagEdit.phase === "pending"}
                  onClick={() => void runTagEdit("remove", "", [tag.trim()])}
                >
                  <X aria-hidden size={12} />
                </button>
              </li>
            ))}
          </ul>
        )}
        <div className="wiki-tags__form">
          <label className="wiki-tags__label" htmlFor="wiki-tag-input">
            {t("screen.wikiPage.tags.inputLabel")}
          </label>
          <InfoTip label={t("screen.wikiPage.tags.infoLabel")} body={t("screen.wikiPage.tags.infoBody")} />
          <input
            id="wiki-tag-input"
            className="field wiki-tags__input"
            value={tagDraft}
            placeholder={t("screen.wikiPage.tags.placeholder")}
            onChange={(event) => {
              setTagDraft(event.target.value);
              if (tagEdit.phase !== "pending") setTagEdit(IDLE);
            }}
            onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
              if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
              event.preventDefault();
              addDraft();
            }}
          />
          <button type="button" className="button button--primary wiki-tags__add" disabled={tagEdit.phase === "pending"} onClick={addDraft}>
            {t(tagEdit.phase === "pending" ? "screen.wikiPage.tags.saving" : "screen.wikiPage.tags.add")}
          </button>
        </div>
        {tagEdit.phase !== "idle" && (
          <Feedback edit={tagEdit} retryLabel={t("screen.wikiPage.error.retry")} onRetry={tagEdit.retry === null ? null : retryTags} kind="tags" />
        )}
      </section>

      <RevisionRequestsPanel conceptId={load.id} onApplied={quietRefresh} />
    </article>
  );
}

function InfoTip({ label, body: text }: { label: string; body: string }) {
  return (
    <span className="wiki-info" role="img" tabIndex={0} aria-label={`${label}: ${text}`} title={text}>
      <Info aria-hidden size={13} />
    </span>
  );
}

function Feedback<R>({ edit, retryLabel, onRetry, kind }: { edit: EditState<R>; retryLabel: string; onRetry: (() => void) | null; kind: string }) {
  return (
    <div className="wiki-feedback" data-phase={edit.phase} data-feedback={kind} role={edit.phase === "error" ? "alert" : "status"}>
      <span>{edit.message}</span>
      {edit.phase === "error" && onRetry !== null && (
        <button type="button" className="button" onClick={onRetry}>
          {retryLabel}
        </button>
      )}
    </div>
  );
}

function FoldingSection({
  section,
  expanded,
  onToggle,
  context,
}: {
  section: body.BodySection;
  expanded: boolean;
  onToggle: () => void;
  context: RenderContext;
}) {
  const title = section.title ?? "";
  const regionId = `wiki-section-${section.key.replace(/[^A-Za-z0-9_-]/g, "_")}`;
  return (
    <div className="wiki-section wiki-section--folding" data-section-kind={section.kind} data-expanded={expanded}>
      <button
        type="button"
        className="wiki-section__toggle"
        aria-expanded={expanded}
        aria-controls={regionId}
        aria-label={context.t(expanded ? "screen.wikiPage.bodySection.collapse" : "screen.wikiPage.bodySection.expand", { title })}
        onClick={onToggle}
      >
        {expanded ? <ChevronDown aria-hidden size={14} /> : <ChevronRight aria-hidden size={14} />}
        <span>{title}</span>
      </button>
      {expanded && (
        <div id={regionId} className="wiki-section__content">
          {renderBlocks(section.body, context)}
        </div>
      )}
    </div>
  );
}

function renderBlocks(text: string, context: RenderContext): ReactNode {
  return renderMarkdown(text, {
    classPrefix: "wiki",
    inlineForms: BODY_INLINE,
    openLink: context.openLink,
    renderPiece: (piece, index) => renderBodyPiece(piece, index, context),
  });
}

// The body's own pieces: concept links through the alias map, source
// references through the source map.
function renderBodyPiece(piece: Extract<body.Inline, { kind: "conceptLink" | "sourceRef" }>, index: number, context: RenderContext): ReactNode {
  switch (piece.kind) {
    case "conceptLink": {
      const resolution = context.aliases.get(piece.name.trim());
      const enabled = resolution !== undefined && (resolution.status === "canonical" || resolution.status === "alias");
      return (
        <button
          key={index}
          type="button"
          className="wiki-concept-link"
          data-concept-name={piece.name}
          disabled={!enabled}
          onClick={() => enabled && context.openConcept(resolution.resolvedId ?? piece.name.trim())}
        >
          {piece.name}
        </button>
      );
    }
    case "sourceRef": {
      const summary = context.sources.get(piece.sourceId);
      if (summary === undefined) return <Fragment key={index}>{piece.raw}</Fragment>;
      return (
        <button
          key={index}
          type="button"
          className="wiki-source-link"
          data-source-id={summary.sourceId}
          data-source-type={summary.sourceType}
          onClick={() => context.openSource(summary)}
        >
          {body.sourceLabel(summary)}
        </button>
      );
    }
  }
}
