import { ChevronDown, ChevronRight } from "lucide-react";
import { Fragment, type ReactNode } from "react";
import type { Translate } from "../i18n/I18nProvider";
import { BODY_INLINE } from "../markdown/blocks";
import { renderBlocks as renderMarkdown } from "../markdown/MarkdownBlocks";
import * as body from "./body";
import type { AliasResolution, SourceSummary } from "./model";

export interface RenderContext {
  t: Translate;
  aliases: ReadonlyMap<string, AliasResolution>;
  sources: ReadonlyMap<string, SourceSummary>;
  openConcept: (id: string) => void;
  openSource: (summary: SourceSummary) => void;
  openLink: (href: string) => void;
}

interface ConceptBodyProps {
  sections: body.BodySection[];
  // Which folding sections are open, by their key.
  folds: ReadonlyMap<string, boolean>;
  onToggle(key: string): void;
  context: RenderContext;
}

// The body in its sections: the default ones shown, the others folded until opened.
export function ConceptBody({ sections, folds, onToggle, context }: ConceptBodyProps) {
  const { t } = context;
  return (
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
              onToggle={() => onToggle(section.key)}
              context={context}
            />
          ),
        )
      )}
    </section>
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
          className="link-button wiki-concept-link"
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
          className="link-button wiki-source-link"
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
