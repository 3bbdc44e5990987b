import { X } from "lucide-react";
import { useMemo } from "react";
import { Dialog, Heading, Modal, ModalOverlay } from "react-aria-components";
import type { Locale } from "../i18n/catalog";
import { useI18n } from "../i18n/I18nProvider";
import en from "./guides/en.md?raw";
import es from "./guides/es.md?raw";
import ja from "./guides/ja.md?raw";
import zh from "./guides/zh.md?raw";
import fileBrowserPlus from "./images/file-browser-plus.png";
import importCompletedQueued from "./images/import-completed-queued.png";
import statusBarProcessing from "./images/status-bar-processing.png";
import whisperModelDownload from "./images/whisper-model-download.png";
import { parseGuide, type GuideBlock } from "./startupGuide";
import "./firstrun.css";

const GUIDES: Record<Locale, string> = { en, es, ja, zh };

// The four pictures the guides may show; any other address shows nothing.
const PICTURES: Readonly<Record<string, string>> = {
  "./images/file-browser-plus.png": fileBrowserPlus,
  "./images/import-completed-queued.png": importCompletedQueued,
  "./images/status-bar-processing.png": statusBarProcessing,
  "./images/whisper-model-download.png": whisperModelDownload,
};

function Block({ block }: { block: GuideBlock }) {
  switch (block.kind) {
    case "heading": {
      const Tag = (["h2", "h3", "h4"] as const)[block.level - 1];
      return <Tag className={`startup-guide__heading startup-guide__heading--${block.level}`}>{block.text}</Tag>;
    }
    case "paragraph":
      return <p>{block.text}</p>;
    case "list":
      return (
        <ul>
          {block.items.map((item, index) => (
            <li key={index}>{item}</li>
          ))}
        </ul>
      );
    case "code":
      return (
        <pre className="startup-guide__code" data-language={block.language || undefined}>
          <code>{block.text}</code>
        </pre>
      );
    case "picture": {
      const source = Object.hasOwn(PICTURES, block.address) ? PICTURES[block.address] : undefined;
      if (source === undefined) return null;
      const compact = block.address.includes("file-browser-plus");
      return (
        <figure className={`startup-guide__figure${compact ? " startup-guide__figure--compact" : ""}`}>
          <img src={source} alt={block.alt} />
          {block.alt !== "" && <figcaption>{block.alt}</figcaption>}
        </figure>
      );
    }
  }
}

// How to begin, in the page's language; closing it dismisses it for good.
export function StartupGuide({ onClose }: { onClose: () => void }) {
  const { t, locale } = useI18n();
  const blocks = useMemo(() => parseGuide(GUIDES[locale] ?? GUIDES.en), [locale]);
  return (
    <ModalOverlay className="dialog-backdrop firstrun-overlay startup-guide-overlay" isOpen isDismissable onOpenChange={(open) => !open && onClose()}>
      <Modal className="dialog firstrun-modal firstrun-modal--wide">
        <Dialog className="firstrun-panel startup-guide-dialog" data-testid="startup-guide-dialog">
          <header className="startup-guide__header">
            <div>
              <p className="startup-guide__eyebrow">{t("startupGuide.eyebrow")}</p>
              <Heading slot="title" className="firstrun-panel__title">
                {t("startupGuide.title")}
              </Heading>
            </div>
            <button type="button" className="icon-button" aria-label={t("startupGuide.action.close")} title={t("startupGuide.action.close")} onClick={onClose}>
              <X aria-hidden size={16} />
            </button>
          </header>
          <div className="startup-guide__body" lang={locale}>
            {blocks.map((block, index) => (
              <Block key={index} block={block} />
            ))}
          </div>
          {/* Whoever read to the end closes it there. */}
          <div className="firstrun-panel__actions startup-guide__footer">
            <button type="button" className="button button--primary" data-action="close-guide" onClick={onClose}>
              {t("startupGuide.action.close")}
            </button>
          </div>
        </Dialog>
      </Modal>
    </ModalOverlay>
  );
}
