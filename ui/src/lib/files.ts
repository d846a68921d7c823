// Screens reach the file dialogs through here, so the module is fetched only when first needed.
export function loadDialogs(): Promise<typeof import('./dialog')> {
  return import('./dialog');
}
