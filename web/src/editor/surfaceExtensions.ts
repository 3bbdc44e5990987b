import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { javascript } from "@codemirror/lang-javascript";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { defaultHighlightStyle, HighlightStyle, LanguageDescription, syntaxHighlighting } from "@codemirror/language";
import { StateEffect, StateField, type Extension, type Text } from "@codemirror/state";
import { Decoration, EditorView, placeholder as placeholderText, type DecorationSet } from "@codemirror/view";
import { tags } from "@lezer/highlight";
import * as md from "./markdownCommands";

// Fenced code blocks are highlighted by their info string; each grammar is
// loaded the first time a block needs it.
const CODE_LANGUAGES = [
  LanguageDescription.of({ name: "Rust", alias: ["rust", "rs"], load: () => import("@codemirror/lang-rust").then((m) => m.rust()) }),
  LanguageDescription.of({
    name: "JavaScript",
    alias: ["javascript", "js", "jsx", "typescript", "ts", "tsx"],
    // HTML, and with it JavaScript and CSS, come with the Markdown grammar anyway.
    load: () => Promise.resolve(javascript({ jsx: true, typescript: true })),
  }),
  LanguageDescription.of({ name: "Python", alias: ["python", "py"], load: () => import("@codemirror/lang-python").then((m) => m.python()) }),
  LanguageDescription.of({ name: "JSON", alias: ["json"], load: () => import("@codemirror/lang-json").then((m) => m.json()) }),
  LanguageDescription.of({ name: "HTML", alias: ["html"], load: () => Promise.resolve(html()) }),
  LanguageDescription.of({ name: "CSS", alias: ["css"], load: () => Promise.resolve(css()) }),
  LanguageDescription.of({ name: "YAML", alias: ["yaml", "yml"], load: () => import("@codemirror/lang-yaml").then((m) => m.yaml()) }),
  LanguageDescription.of({ name: "XML", alias: ["xml", "svg"], load: () => import("@codemirror/lang-xml").then((m) => m.xml()) }),
  LanguageDescription.of({ name: "SQL", alias: ["sql"], load: () => import("@codemirror/lang-sql").then((m) => m.sql()) }),
  LanguageDescription.of({ name: "Go", alias: ["go"], load: () => import("@codemirror/lang-go").then((m) => m.go()) }),
  LanguageDescription.of({ name: "Java", alias: ["java"], load: () => import("@codemirror/lang-java").then((m) => m.java()) }),
  LanguageDescription.of({ name: "C++", alias: ["cpp", "cc", "cxx", "c++"], load: () => import("@codemirror/lang-cpp").then((m) => m.cpp()) }),
];

// Markdown and the code of fenced blocks in the colours of the theme, light
// or dark; the library's style stays as the fallback of any other view.
const markdownHighlight = HighlightStyle.define([
  { tag: tags.heading, fontWeight: "600" },
  { tag: tags.heading1, fontSize: "1.25em" },
  { tag: tags.heading2, fontSize: "1.12em" },
  { tag: tags.strong, fontWeight: "700" },
  { tag: tags.emphasis, fontStyle: "italic" },
  { tag: tags.strikethrough, textDecoration: "line-through" },
  { tag: [tags.link, tags.url], color: "var(--accent)" },
  { tag: tags.monospace, fontFamily: "var(--font-code)" },
  { tag: [tags.processingInstruction, tags.meta, tags.contentSeparator, tags.quote], color: "var(--text-muted)" },
  { tag: [tags.keyword, tags.operatorKeyword, tags.controlKeyword], color: "var(--accent)" },
  { tag: [tags.string, tags.regexp], color: "var(--success)" },
  { tag: [tags.number, tags.bool, tags.atom], color: "var(--warning)" },
  { tag: [tags.comment, tags.lineComment, tags.blockComment], color: "var(--text-muted)", fontStyle: "italic" },
  { tag: [tags.typeName, tags.className, tags.tagName], color: "var(--danger)" },
]);

// Lines are counted as the user counts them: a final line break ends the
// last line and starts none, so a note of 5,000 lines that ends with one is
// not over the limit.
export function isLargeText(text: string): boolean {
  return md.isLargeDocument(text.length, text.split("\n", 5002).length - (text.endsWith("\n") ? 1 : 0));
}

export function isLargeDoc(doc: Text): boolean {
  const endsWithBreak = doc.length > 0 && doc.sliceString(doc.length - 1) === "\n";
  return md.isLargeDocument(doc.length, doc.lines - (endsWithBreak ? 1 : 0));
}

// The editor's accessible name, its placeholder, and the element that says how
// its keys work (Tab indents, so the way out is Escape, then Tab).
export function surfaceLabels(label: string, descriptionId: string, placeholder: string): Extension {
  return [EditorView.contentAttributes.of({ "aria-label": label, "aria-describedby": descriptionId, "aria-multiline": "true" }), placeholderText(placeholder)];
}

// The Markdown grammar with its highlighting; a large document is plain text,
// so no parse of megabytes runs behind every key.
export function markdownSupport(large: boolean): Extension {
  if (large) return [];
  return [
    markdown({ base: markdownLanguage, addKeymap: false, extensions: [{ remove: ["IndentedCode", "SetextHeading"] }], codeLanguages: CODE_LANGUAGES }),
    syntaxHighlighting(markdownHighlight),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
  ];
}

// Find marks: every match, and the active one apart.
export const setSearchMarks = StateEffect.define<{ matches: md.Match[]; active: number }>();
const matchMark = Decoration.mark({ class: "cm-find-match" });
const activeMark = Decoration.mark({ class: "cm-find-match cm-find-match--active" });
export const searchMarks = StateField.define<DecorationSet>({
  create: () => Decoration.none,
  update(marks, tr) {
    let next = marks.map(tr.changes);
    for (const effect of tr.effects) {
      if (effect.is(setSearchMarks)) {
        next = Decoration.set(effect.value.matches.map((m, i) => (i === effect.value.active ? activeMark : matchMark).range(m.from, m.to)));
      }
    }
    return next;
  },
  provide: (field) => EditorView.decorations.from(field),
});

export function readDisplayPreferences(stored: unknown): { lineNumbers: boolean } {
  const value = (stored as { lineNumbers?: unknown } | null | undefined)?.lineNumbers;
  return { lineNumbers: typeof value === "boolean" ? value : true };
}
