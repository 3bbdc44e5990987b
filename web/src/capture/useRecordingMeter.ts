import { useCallback, useRef, useState } from "react";
import type { VoiceCaptureSession } from "./voiceCapture";
import { IDLE_METER_LEVEL, meterBars, payloadSizeRecord, type PayloadSizeRecord } from "./voiceModel";

// The live take's level bars and payload size, followed while it records.
export function useRecordingMeter() {
  const [bars, setBars] = useState<number[]>(() => meterBars(IDLE_METER_LEVEL));
  const [size, setSize] = useState<PayloadSizeRecord>(() => payloadSizeRecord(0));
  const unsubscribers = useRef<(() => void)[]>([]);
  const unsubscribe = useCallback(() => {
    for (const stop of unsubscribers.current) stop();
    unsubscribers.current = [];
  }, []);
  const subscribe = useCallback(
    (live: VoiceCaptureSession) => {
      unsubscribe();
      unsubscribers.current = [live.subscribeMeter(setBars), live.subscribePayloadSize(setSize)];
    },
    [unsubscribe],
  );
  const resetMeter = useCallback(() => {
    setBars(meterBars(IDLE_METER_LEVEL));
    setSize(payloadSizeRecord(0));
  }, []);
  return { bars, size, subscribe, unsubscribe, resetMeter };
}
