import { Fragment, type ReactNode } from "react";
import { parseBlocks, parseInline, type Inline, type InlineForms } from "./blocks";
import "./markdown.css";

export interface MarkdownRenderContext {
  // The screen's class prefix beside the shared "md-" classes: "wiki" gives
  // "md-code wiki-code", "md-list wiki-list", ...
  classPrefix: string;
  inlineForms: InlineForms;
  // A web or mail link's target, opened through the shell, never in the view.
  openLink: (href: string) => void;
  // The screen's own pieces (concept links, source references); without it they show as text.
  renderPiece?: (piece: Extract<Inline, { kind: "conceptLink" | "sourceRef" }>, key: number) => ReactNode;
}

export function renderBlocks(text: string, context: MarkdownRenderContext): ReactNode {
  const prefix = context.classPrefix;
  const inline = (source: string) => renderInline(parseInline(source, context.inlineForms), context);
  return parseBlocks(text).map((block, index) => {
    switch (block.kind) {
      case "code":
        return (
          <pre key={index} className={`md-code ${prefix}-code`} data-language={block.language || undefined}>
            <code>{block.text}</code>
          </pre>
        );
      case "heading": {
        const Heading = `h${Math.min(6, block.level + 1)}` as "h2";
        return (
          <Heading key={index} className={`md-heading md-heading--${block.level} ${prefix}-heading`}>
            {inline(block.text)}
          </Heading>
        );
      }
      case "list": {
        const List = block.ordered ? "ol" : "ul";
        return (
          <List key={index} className={`md-list ${prefix}-list`}>
            {block.items.map((item, itemIndex) => (
              <li key={itemIndex}>{inline(item)}</li>
            ))}
          </List>
        );
      }
      case "quote":
        return (
          <blockquote key={index} className={`md-quote ${prefix}-quote`}>
            {inline(block.text)}
          </blockquote>
        );
      case "paragraph":
        return <p key={index}>{inline(block.text)}</p>;
    }
  });
}

export function renderInline(pieces: readonly Inline[], context: MarkdownRenderContext): ReactNode {
  return pieces.map((piece, index) => {
    switch (piece.kind) {
      case "text":
        return <Fragment key={index}>{piece.text}</Fragment>;
      case "code":
        return <code key={index}>{piece.text}</code>;
      case "strong":
        return <strong key={index}>{renderInline(piece.children, context)}</strong>;
      case "emphasis":
        return <em key={index}>{renderInline(piece.children, context)}</em>;
      case "link":
        return (
          <a
            key={index}
            className={`${context.classPrefix}-web-link`}
            href={piece.href}
            target="_blank"
            rel="noreferrer noopener"
            onClick={(event) => {
              event.preventDefault();
              context.openLink(piece.href);
            }}
          >
            {piece.text}
          </a>
        );
      case "conceptLink":
      case "sourceRef":
        return context.renderPiece?.(piece, index) ?? <Fragment key={index}>{piece.kind === "sourceRef" ? piece.raw : `[[${piece.name}]]`}</Fragment>;
    }
  });
}
