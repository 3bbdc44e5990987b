// What the preview needs of the page: its texts, whether the note may be
// edited, and the ways out to links, local images and the opener.
import { useMemo, useRef, type RefObject } from "react";
import { useI18n } from "../../i18n/I18nProvider";
import { isInShell, shellGlobal } from "../../ipc/shell";
import { openUrl } from "../../ipc/shellOperations";
import { loadLocalImage, loadRemoteImage } from "../gateway";
import type { PreviewLabels, PreviewServices } from "./widgets";

interface SurfaceProps {
  readOnly: boolean;
  resolveImagePath?: (relative: string) => { shown: string; absolute: string } | null;
  onOpenInternalLink?: (target: string) => void;
}

// Opens an address with the default application; when the shell cannot, in a
// new window without opener or referrer.
export function openAddress(url: string) {
  const fallback = () => window.open(url, "_blank", "noopener,noreferrer");
  if (!isInShell()) {
    fallback();
    return;
  }
  openUrl(url).catch(fallback);
}

export function usePreviewServices(props: RefObject<SurfaceProps>): PreviewServices {
  const { t } = useI18n();
  const labels = useMemo<PreviewLabels>(
    () => ({
      imageLoadFailed: (path) => t("screen.textEditor.editor.imageLoadFailed", { path }),
      detailsFallbackSummary: t("screen.textEditor.editor.detailsFallbackSummary"),
      footnoteLabel: t("screen.textEditor.editor.footnoteLabel"),
      headingExpand: t("screen.textEditor.editor.headingExpand"),
      headingCollapse: t("screen.textEditor.editor.headingCollapse"),
      mermaidRenderError: t("screen.textEditor.editor.mermaidRenderError"),
      mermaidZoomIn: t("screen.textEditor.editor.mermaidZoomIn"),
      mermaidZoomOut: t("screen.textEditor.editor.mermaidZoomOut"),
      callout: {
        note: t("screen.textEditor.editor.callout.note"),
        tip: t("screen.textEditor.editor.callout.tip"),
        important: t("screen.textEditor.editor.callout.important"),
        warning: t("screen.textEditor.editor.callout.warning"),
        caution: t("screen.textEditor.editor.callout.caution"),
      },
      remoteImageLoad: (host) => t("screen.textEditor.editor.remoteImageLoad", { host }),
      table: {
        alignLeft: t("screen.textEditor.editor.table.alignLeft"),
        alignCenter: t("screen.textEditor.editor.table.alignCenter"),
        alignRight: t("screen.textEditor.editor.table.alignRight"),
        deleteRow: t("screen.textEditor.editor.table.deleteRow"),
        deleteColumn: t("screen.textEditor.editor.table.deleteColumn"),
        addColumn: t("screen.textEditor.editor.table.addColumn"),
      },
    }),
    [t],
  );
  const labelsRef = useRef(labels);
  // eslint-disable-next-line react-hooks/refs -- keeps the latest value for callbacks and effects that outlive this render
  labelsRef.current = labels;
  const services = useRef<PreviewServices | null>(null);
  services.current ??= {
    labels: () => labelsRef.current,
    isEditable: () => !props.current.readOnly,
    openUrl: openAddress,
    openInternalLink: (target) => props.current.onOpenInternalLink?.(target),
    loadLocalImage: (path) => (isInShell() ? loadLocalImage(path) : Promise.reject(new Error("no shell"))),
    resolveRelativeImage: (path) => props.current.resolveImagePath?.(path) ?? null,
    loadRemoteImage: (url) => (isInShell() ? loadRemoteImage(url) : Promise.reject(new Error("no shell"))),
  };
  // eslint-disable-next-line react-hooks/refs -- the services are made once and read the latest props through refs
  return services.current;
}

// End-to-end runs read the editor's text, which the preview draws otherwise,
// time the editor with the preview on and off, and type at the end of the text
// while a dialog holds the keyboard; only they reach these.
interface AutomationEditor {
  text: () => string;
  setLivePreview: (on: boolean) => void;
  append: (text: string) => void;
}

export function exposeEditorForAutomation(text: () => string, setPreview: (on: boolean) => void, append: (text: string) => void): () => void {
  if (shellGlobal()?.automation !== true) return () => undefined;
  const target = window as { __QUORVELLIN_TEST_EDITOR__?: AutomationEditor };
  const own: AutomationEditor = Object.freeze({ text, setLivePreview: setPreview, append });
  target.__QUORVELLIN_TEST_EDITOR__ = own;
  return () => {
    if (target.__QUORVELLIN_TEST_EDITOR__ === own) delete target.__QUORVELLIN_TEST_EDITOR__;
  };
}
