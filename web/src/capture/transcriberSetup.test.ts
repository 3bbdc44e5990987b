import { describe, expect, it } from "vitest";
import { checkTranscriberSetup, transcriberSetup, type TranscriberFacts } from "./transcriberSetup";

const facts = (overrides: Partial<TranscriberFacts>): TranscriberFacts => ({
  provider: "openai-whisper-api",
  localModelPath: null,
  whisperApiKeyConfigured: false,
  localModelDownloaded: async () => false,
  ...overrides,
});

describe("transcriberSetup", () => {
  it.each([
    ["the speech service without its key", { provider: "openai-whisper-api" }, "apiKeyMissing"],
    ["the speech service with its key", { whisperApiKeyConfigured: true }, "ready"],
    ["an unknown provider falls back to the speech service", { provider: undefined }, "apiKeyMissing"],
    ["the local transcriber with neither a path nor a model", { provider: "local-whisper", whisperApiKeyConfigured: true }, "localModelMissing"],
    ["the local transcriber with a chosen model file", { provider: "local-whisper", localModelPath: "/models/base.bin" }, "ready"],
    ["the local transcriber with a downloaded model", { provider: "local-whisper", localModelDownloaded: async () => true }, "ready"],
  ] as const)("%s", async (_, overrides, expected) => {
    expect(await transcriberSetup(facts(overrides))).toBe(expected);
  });

  it("asks for the downloaded models only when the local transcriber has no path", async () => {
    let asked = 0;
    const count = async () => {
      asked += 1;
      return true;
    };
    await transcriberSetup(facts({ whisperApiKeyConfigured: true, localModelDownloaded: count }));
    await transcriberSetup(facts({ provider: "local-whisper", localModelPath: "/m.bin", localModelDownloaded: count }));
    expect(asked).toBe(0);
  });

  it("says nothing when the settings cannot be read", async () => {
    expect(await checkTranscriberSetup(async () => Promise.reject(new Error("infrastructure.unexpected")))).toBeNull();
    expect(
      await checkTranscriberSetup(async () => facts({ provider: "local-whisper", localModelDownloaded: async () => Promise.reject(new Error("x")) })),
    ).toBeNull();
  });
});
