// The file-dialog module, loaded on its first use.
import { shellInvoke } from './invoke';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
  fileAccessMode?: string;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export async function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  Object.freeze(options);
  return shellInvoke('plugin:dialog|open', { options });
}

export async function save(options: SaveDialogOptions = {}): Promise<string | null> {
  Object.freeze(options);
  return shellInvoke('plugin:dialog|save', { options });
}

export async function message(text: string, options: Record<string, unknown> = {}): Promise<void> {
  await shellInvoke('plugin:dialog|message', { message: text, ...options });
}
