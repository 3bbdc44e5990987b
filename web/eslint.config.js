import js from "@eslint/js";
import { createNodeResolver, importX } from "eslint-plugin-import-x";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

// The one door to the backend: only gateways (a `gateway.ts` or `…Gateway.ts`
// of an area, and the bridge in ipc/ itself) import `invoke`. Tests stub it.
const GATEWAY_FILES = ["**/ipc/**", "**/gateway.ts", "**/*Gateway.ts", "**/*.test.{ts,tsx}", "src/test/**"];
const INVOKE_OUTSIDE_GATEWAY = "Call the backend through the area's gateway; only gateway files import invoke.";

export default tseslint.config(
  // lint-fixtures holds planted faults that src/lintRules.test.ts lints on its own.
  { ignores: ["dist/**", "node_modules/**", "lint-fixtures/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: { globals: { ...globals.browser } },
    plugins: { "react-hooks": reactHooks, "import-x": importX },
    settings: {
      "import-x/extensions": [".ts", ".tsx", ".js"],
      "import-x/parsers": { "@typescript-eslint/parser": [".ts", ".tsx"] },
      "import-x/resolver-next": [createNodeResolver({ extensions: [".ts", ".tsx", ".js"] })],
    },
    rules: {
      // The hooks plugin's recommended rules, every one an error: a finding
      // is fixed, or turned off on its line with the reason.
      ...Object.fromEntries(Object.keys(reactHooks.configs.recommended.rules).map((rule) => [rule, "error"])),
      // A leading underscore marks a binding kept on purpose; a rest pattern's
      // siblings name the keys it leaves out.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", ignoreRestSiblings: true }],
      // Modules form a tree: no import cycle, not even through type-only imports.
      "import-x/no-cycle": ["error", { ignoreExternal: true, includeTypes: true }],
    },
  },
  {
    files: ["**/*.{ts,tsx}"],
    ignores: GATEWAY_FILES,
    rules: {
      "no-restricted-imports": [
        "error",
        {
          patterns: [
            { regex: "(^|/)ipc/invoke$", message: INVOKE_OUTSIDE_GATEWAY },
            { regex: "(^|/)ipc(/index)?$", importNames: ["invoke"], message: INVOKE_OUTSIDE_GATEWAY },
          ],
        },
      ],
    },
  },
);
