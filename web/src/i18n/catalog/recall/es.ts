import type { RecallMessageKey } from "./en";

export const recallEs: Record<RecallMessageKey, string> = {
  "screen.textEditor.recall.resultsLabel": "Resultados del recuerdo",
  "screen.textEditor.recall.resultsTitle": "Resultados del recuerdo",
  "screen.textEditor.recall.open": "Abrir",
  "screen.textEditor.recall.close": "Cerrar",
  "screen.textEditor.recall.empty": "No se encontraron conceptos para recordar.",
  "screen.textEditor.recall.unavailable.llm": "El recuerdo no está disponible. Sigue editando y vuelve a intentarlo más tarde.",
  "screen.textEditor.recall.unavailable.invalidResponse": "El recuerdo no está disponible. Sigue editando y vuelve a intentarlo más tarde.",
  "screen.textEditor.recall.unavailable.failed": "El recuerdo no está disponible. Sigue editando y vuelve a intentarlo más tarde.",
  "screen.textEditor.recall.unavailable.fallback": "El recuerdo no está disponible. Sigue editando y vuelve a intentarlo más tarde.",
  "screen.textEditor.recall.error.noSource": "Guarda esta nota antes de recordar.",
  "screen.textEditor.recall.error.noContext": "Selecciona texto o coloca el cursor dentro de un bloque antes de recordar.",
};
