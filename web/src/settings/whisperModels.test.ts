import { describe, expect, it } from "vitest";
import { chooseShownModel, countsAsSelected, modelAction, progressPercent, readWhisperModelList, sizeText } from "./whisperModels";

const list = readWhisperModelList({
  models: [
    {
      modelId: "base",
      label: "Base",
      fileName: "ggml-base.bin",
      downloadSizeBytes: 147_951_465,
      sourceUrl: "https://h/base",
      filePath: "/home/you/.quorvellin/models/whisper/ggml-base.bin",
    },
    {
      modelId: "small",
      label: "Small",
      fileName: "ggml-small.bin",
      sizeBytes: 487_601_967,
      sourceUrl: "https://h/small",
      path: "/home/you/.quorvellin/models/whisper/ggml-small.bin",
    },
    {
      modelId: "medium",
      label: "Medium",
      file_name: "ggml-medium.bin",
      download_size_bytes: 1_533_763_059,
      source_url: "https://h/medium",
      file_path: null,
      recommended: true,
    },
  ],
});
const [base, small, medium] = list;

describe("local whisper models", () => {
  it("refuses the whole list for one bad entry", () => {
    expect(() => readWhisperModelList([{ modelId: "huge" }])).toThrow("list_local_whisper_models returned an invalid model catalog payload");
  });

  it.each([
    ["", false, "base", "small"],
    ["C:\\models\\ggml-medium.bin", false, "base", "medium"],
    ["/elsewhere/unrelated.bin", false, "base", "base"],
    ["/elsewhere/unrelated.bin", false, "tiny", "medium"],
    ["", true, "base", "base"],
  ] as const)("path %j (picked %s, current %s) shows %s", (path, picked, current, shown) => {
    expect(chooseShownModel(list, path, current, picked)).toBe(shown);
  });

  it("counts a model as selected by its path, or as the downloaded one when no path is typed", () => {
    expect(countsAsSelected(small, "")).toBe(true);
    expect(countsAsSelected(medium, "/x/ggml-medium.bin")).toBe(true);
    expect(countsAsSelected(base, "/elsewhere/unrelated.bin")).toBe(false);
  });

  it.each([
    ["error", base, "", false, "retry"],
    ["loading", base, "", false, "loading"],
    ["ready", undefined, "", false, "loading"],
    ["ready", medium, "", true, "downloading"],
    ["ready", small, "", false, "selected"],
    ["ready", base, "/elsewhere/unrelated.bin", false, "use"],
    ["ready", medium, "", false, "download"],
  ] as const)("list %s, model %s, path %j, downloading %s: %s", (state, model, path, downloading, action) => {
    expect(modelAction(state, model, path, downloading)).toBe(action);
  });

  it.each([
    [147_951_465, "148.0 MB"],
    [75_000_000, "75 MB"],
    [1_000_000_000, "1 GB"],
    [1_533_763_059, "1.5 GB"],
  ])("%d bytes read %s", (bytes, textValue) => {
    expect(sizeText(bytes)).toBe(textValue);
  });

  it.each([
    [{ modelId: "base", phase: "downloading", receivedBytes: 50, totalBytes: 200 }, 25],
    [{ modelId: "base", phase: "downloading", receivedBytes: 500, totalBytes: 200 }, 100],
    [{ modelId: "base", phase: "verifying", receivedBytes: 0, totalBytes: null }, null],
    [{ modelId: "base", phase: "complete", receivedBytes: 200, totalBytes: 200 }, undefined],
  ] as const)("progress %j is %s", (progress, percent) => {
    expect(progressPercent(progress)).toBe(percent);
  });
});
