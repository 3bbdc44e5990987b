import { Compartment } from "@codemirror/state";
import { EditorView, lineNumbers } from "@codemirror/view";
import { useEffect, useState, type RefObject } from "react";
import { readStoredJson, STORAGE_KEYS, writeStored } from "../ipc/storage";
import { readDisplayPreferences } from "./surfaceExtensions";

// The parts of the editor's configuration that change while it lives.
export interface SurfaceCompartments {
  wrap: Compartment;
  numbers: Compartment;
  editable: Compartment;
  large: Compartment;
  preview: Compartment;
  labels: Compartment;
}

export function createCompartments(): SurfaceCompartments {
  return {
    wrap: new Compartment(),
    numbers: new Compartment(),
    editable: new Compartment(),
    large: new Compartment(),
    preview: new Compartment(),
    labels: new Compartment(),
  };
}

// Line wrapping, and line numbers (remembered across sessions).
export function useDisplayToggles(viewRef: RefObject<EditorView | null>, compartments: SurfaceCompartments) {
  const [wrapping, setWrapping] = useState(true);
  const [numbers, setNumbers] = useState(() => readDisplayPreferences(readStoredJson(STORAGE_KEYS.editorDisplayPreferences)).lineNumbers);

  useEffect(() => {
    viewRef.current?.dispatch({ effects: compartments.wrap.reconfigure(wrapping ? EditorView.lineWrapping : []) });
  }, [compartments, viewRef, wrapping]);

  useEffect(() => {
    viewRef.current?.dispatch({ effects: compartments.numbers.reconfigure(numbers ? lineNumbers() : []) });
  }, [compartments, numbers, viewRef]);

  const toggleWrapping = () => setWrapping((on) => !on);
  const toggleNumbers = () => {
    setNumbers((on) => {
      writeStored(STORAGE_KEYS.editorDisplayPreferences, JSON.stringify({ lineNumbers: !on }));
      return !on;
    });
  };
  return { wrapping, numbers, toggleWrapping, toggleNumbers };
}
