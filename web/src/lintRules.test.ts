// The lint rules that hold the front end's structure, each shown failing on a
// fault planted in lint-fixtures/ (which the main lint run skips).
import { ESLint } from "eslint";
import { describe, expect, it } from "vitest";

const webRoot = decodeURIComponent(new URL("..", import.meta.url).pathname);

async function rulesReported(file: string): Promise<string[]> {
  const eslint = new ESLint({ cwd: webRoot, ignore: false });
  const [result] = await eslint.lintFiles([`lint-fixtures/${file}`]);
  return result.messages.map((message) => message.ruleId ?? message.message);
}

describe("front-end structure rules", () => {
  it.each([
    ["cycle/first.ts", ["import-x/no-cycle"]],
    ["gateway/panel.ts", ["no-restricted-imports"]],
    ["gateway/panelThroughIndex.ts", ["no-restricted-imports"]],
    ["gateway/gateway.ts", []],
    ["hooks/RefReadInRender.tsx", ["react-hooks/refs", "react-hooks/refs", "react-hooks/refs"]],
  ])(
    "%s reports %j",
    async (file, rules) => {
      expect(await rulesReported(file)).toEqual(rules);
    },
    60_000,
  );
});
