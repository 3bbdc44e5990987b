import { useCallback, useRef, useState } from "react";
import type { Toast, ToastAction, ToastTone } from "./services";

// The toasts on screen, newest last.
export function useToasts() {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const nextToastId = useRef(1);
  const pushToast = useCallback((title: string, message: string, tone: ToastTone = "info", action?: ToastAction) => {
    const id = nextToastId.current++;
    setToasts((list) => [...list, action === undefined ? { id, title, message, tone } : { id, title, message, tone, action }]);
  }, []);
  const dismissToast = useCallback((id: number) => setToasts((list) => list.filter((toast) => toast.id !== id)), []);
  return { toasts, pushToast, dismissToast };
}
