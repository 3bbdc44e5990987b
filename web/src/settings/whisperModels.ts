import type { MessageKey } from "../i18n/catalog";
import { asRecord, bool, field, finiteNumber, text } from "../ipc/read";
import { WHISPER_MODEL_IDS, type WhisperModelProgress } from "../ipc/records";

// The local speech models: the catalogue entries the back end lists, which
// one the row shows, its state and what its button does.

export type WhisperModelId = (typeof WHISPER_MODEL_IDS)[number];

export interface WhisperModel {
  modelId: WhisperModelId;
  label: string;
  fileName: string;
  downloadSizeBytes: number;
  sourceUrl: string;
  filePath: string | null;
  downloaded: boolean;
  recommended: boolean;
}

export function readWhisperModel(value: unknown): WhisperModel | undefined {
  const record = asRecord(value);
  if (record === undefined) return undefined;
  const modelId = field(record, "modelId");
  const label = text(field(record, "label"));
  const fileName = text(field(record, "fileName"));
  const size = finiteNumber(field(record, "downloadSizeBytes") ?? field(record, "sizeBytes"));
  const sourceUrl = text(field(record, "sourceUrl"));
  const rawPath = field(record, "filePath") ?? field(record, "path");
  const filePath = typeof rawPath === "string" && rawPath.trim() !== "" ? rawPath : null;
  if (!(WHISPER_MODEL_IDS as readonly unknown[]).includes(modelId)) return undefined;
  if (label === undefined || fileName === undefined || size === undefined || sourceUrl === undefined) return undefined;
  if (rawPath !== undefined && rawPath !== null && typeof rawPath !== "string") return undefined;
  return {
    modelId: modelId as WhisperModelId,
    label,
    fileName,
    downloadSizeBytes: size,
    sourceUrl,
    filePath,
    downloaded: bool(field(record, "downloaded")) ?? filePath !== null,
    recommended: bool(field(record, "recommended")) ?? false,
  };
}

export function readWhisperModelList(reply: unknown): WhisperModel[] {
  const record = asRecord(reply);
  const list = Array.isArray(reply) ? reply : record === undefined ? undefined : (field(record, "models") ?? field(record, "items"));
  if (!Array.isArray(list)) throw new Error("list_local_whisper_models returned an invalid model catalog payload");
  return list.map((entry: unknown) => {
    const model = readWhisperModel(entry);
    if (model === undefined) throw new Error("list_local_whisper_models returned an invalid model catalog payload");
    return model;
  });
}

const lastComponent = (path: string) => path.replace(/\\/g, "/").replace(/\/+$/, "").split("/").pop() ?? "";

export function matchesPath(model: WhisperModel, path: string): boolean {
  const typed = path.trim();
  if (typed === "") return false;
  const normalized = typed.replace(/\\/g, "/");
  const last = lastComponent(typed);
  if (model.filePath !== null) {
    const own = model.filePath.replace(/\\/g, "/").trim();
    if (own === normalized || lastComponent(own) === last) return true;
  }
  return model.fileName === last;
}

export function countsAsSelected(model: WhisperModel, path: string): boolean {
  if (matchesPath(model, path)) return true;
  return path.trim() === "" && model.downloaded && model.filePath !== null;
}

export function chooseShownModel(models: WhisperModel[], path: string, current: WhisperModelId, picked: boolean): WhisperModelId {
  if (picked && models.some((model) => model.modelId === current)) return current;
  const matching = models.find((model) => matchesPath(model, path));
  if (matching !== undefined) return matching.modelId;
  if (path.trim() === "") {
    const downloaded = models.filter((model) => model.downloaded && model.filePath !== null).sort((a, b) => b.downloadSizeBytes - a.downloadSizeBytes);
    if (downloaded.length > 0) return downloaded[0].modelId;
  }
  if (models.some((model) => model.modelId === current)) return current;
  return models.find((model) => model.recommended)?.modelId ?? current;
}

export function sizeText(bytes: number): string {
  const [value, unit] = bytes >= 1e9 ? [bytes / 1e9, "GB"] : [bytes / 1e6, "MB"];
  return `${Number.isInteger(value) ? value.toFixed(0) : value.toFixed(1)} ${unit}`;
}

export type ModelAction = "retry" | "loading" | "downloading" | "selected" | "use" | "download";

export function modelAction(
  listState: "idle" | "loading" | "ready" | "error",
  model: WhisperModel | undefined,
  path: string,
  downloading: boolean,
): ModelAction {
  if (listState === "error") return "retry";
  if (listState === "loading" || model === undefined) return "loading";
  if (downloading) return "downloading";
  if (model.downloaded && (model.filePath === null || countsAsSelected(model, path))) return "selected";
  return model.downloaded ? "use" : "download";
}

export const ACTION_TEXTS: Record<ModelAction, MessageKey> = {
  retry: "screen.settings.localWhisperModel.reload",
  loading: "screen.settings.localWhisperModel.loading",
  downloading: "screen.settings.localWhisperModel.downloading",
  selected: "screen.settings.localWhisperModel.selected",
  use: "screen.settings.localWhisperModel.use",
  download: "screen.settings.localWhisperModel.download",
};

// The bar's percentage (null: indeterminate) or none when it is hidden.
export function progressPercent(progress: WhisperModelProgress | undefined): number | null | undefined {
  if (progress === undefined || progress.phase === "complete" || progress.phase === "failed") return undefined;
  if (progress.totalBytes === null || progress.totalBytes <= 0) return null;
  return Math.min(100, Math.max(0, (progress.receivedBytes / progress.totalBytes) * 100));
}
