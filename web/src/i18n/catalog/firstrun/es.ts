import type { firstrunEn } from "./en";

// Los textos en español de la configuración inicial, la guía de inicio, el aviso de importación de la raíz del
// espacio de trabajo y la comprobación de actualizaciones.
export const firstrunEs: Record<keyof typeof firstrunEn, string> = {
  "setup.title": "Configuración inicial",
  "setup.description":
    "Confirma el idioma, la carpeta local del espacio de trabajo y el primer proveedor de LLM antes de abrir la aplicación.",
  "setup.progress": "Paso",
  "setup.step.language": "Idioma",
  "setup.step.storage": "Almacenamiento",
  "setup.step.llm": "LLM",
  "setup.language.title": "Elige el idioma de la interfaz",
  "setup.language.description": "Controla las etiquetas de la aplicación. Puedes cambiarlo más tarde en Ajustes.",
  "setup.storage.title": "Revisa la carpeta del espacio de trabajo",
  "setup.storage.description": "La aplicación usará esta carpeta local para las notas y los datos del sistema.",
  "setup.storage.label": "Directorio de datos",
  "setup.storage.hint": "La configuración mantiene la raíz actual del espacio de trabajo.",
  "setup.llm.title": "Elige un proveedor de LLM",
  "setup.llm.description":
    "Elige el proveedor que se usará primero para el diálogo y el trabajo en segundo plano. Puedes cambiarlo más tarde en Ajustes.",
  "setup.llm.option.claudeCli": "Claude Code",
  "setup.llm.option.codexCli": "Codex CLI",
  "setup.llm.option.claudeApi": "API de Claude",
  "setup.llm.option.openAiApi": "API de OpenAI",
  "setup.llm.option.none": "No seleccionar",
  "setup.llm.note.claudeCli": "Requiere Claude Code instalado y con la sesión iniciada antes de usarlo.",
  "setup.llm.note.codexCli": "Requiere Codex CLI instalado y con la sesión iniciada antes de usarlo.",
  "setup.llm.note.claudeApi": "Requiere una clave de la API de Claude: escríbela abajo al elegir este proveedor.",
  "setup.llm.note.openAiApi": "Requiere una clave de la API de OpenAI: escríbela abajo al elegir este proveedor.",
  "setup.llm.note.none": "Omite por ahora la elección del proveedor. Puedes elegir uno más tarde en Ajustes.",
  "setup.summary.language": "Idioma",
  "setup.summary.storage": "Almacenamiento",
  "setup.summary.llm": "Proveedor de LLM",
  "setup.back": "Atrás",
  "setup.next": "Siguiente",
  "setup.finish": "Terminar la configuración",
  "setup.saving": "Guardando...",
  "setup.validation.dataDirectory": "Introduce un directorio de datos antes de continuar.",
  "toast.setupSaved.title": "Configuración guardada",
  "toast.setupSaved.message": "La configuración inicial está completa.",

  "startupGuide.eyebrow": "Primeros pasos",
  "startupGuide.title": "Guía de inicio",
  "startupGuide.action.close": "Cerrar",

  "dialog.workspaceRootImport.title": "Importar archivos del espacio de trabajo",
  "dialog.workspaceRootImport.message":
    "Se encontraron {{count}} archivo(s) Markdown fuera de notes/ en esta carpeta del espacio de trabajo:\n{{path}}\n\nEntre ellos:\n{{samplePaths}}\n\n¿Importarlos ahora en notes/ con su estructura de carpetas? Este aviso se muestra solo una vez para este espacio de trabajo.",
  "toast.workspaceRootImportCompleted.title": "Archivos del espacio de trabajo importados",
  "toast.workspaceRootImportCompleted.message":
    "Se importaron {{count}} archivo(s) en notes/ desde este espacio de trabajo.",
  "toast.workspaceRootImportFailed.title": "No se pudieron importar los archivos del espacio de trabajo",
  "toast.workspaceRootImportFailed.message": "Falló la importación del espacio de trabajo en notes/.",

  "screen.settings.updater.title": "Actualizaciones de la aplicación",
  "screen.settings.updater.currentVersion.label": "Versión actual",
  "screen.settings.updater.latestVersion.label": "Última versión",
  "screen.settings.updater.releaseDate.label": "Publicada",
  "screen.settings.updater.releaseNotes.label": "Notas de la versión",
  "screen.settings.updater.status.idle": "Todavía no se ha comprobado.",
  "screen.settings.updater.status.checking": "Buscando actualizaciones…",
  "screen.settings.updater.status.upToDate": "Tienes la última versión.",
  "screen.settings.updater.status.available": "Hay una versión nueva disponible.",
  "screen.settings.updater.status.downloading": "Descargando la actualización…",
  "screen.settings.updater.status.readyToInstall": "Actualización descargada. Reinicia para aplicarla.",
  "screen.settings.updater.status.error": "No se pudieron buscar actualizaciones.",
  "screen.settings.updater.action.checkNow": "Buscar actualizaciones",
  "screen.settings.updater.action.checking": "Buscando…",
  "screen.settings.updater.action.download": "Descargar la actualización",
  "screen.settings.updater.action.installAndRestart": "Reiniciar e instalar",
  "screen.settings.updater.autoCheck.label": "Buscar actualizaciones automáticamente",
  "screen.settings.updater.autoCheck.hint":
    "Si está activado, quorvellin busca actualizaciones al iniciarse y una vez al día.",
  "screen.settings.updater.error.notConfigured": "Las actualizaciones no están configuradas en esta compilación.",
  "screen.settings.updater.error.notReleaseInstall":
    "Esta copia no se instaló desde un archivo de versión y no puede actualizarse sola.",
};
