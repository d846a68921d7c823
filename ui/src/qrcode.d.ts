// The part of the qrcode package the pairing card uses (the package ships no types).
declare module 'qrcode' {
  export interface QrOptions {
    width?: number;
    margin?: number;
    errorCorrectionLevel?: 'L' | 'M' | 'Q' | 'H';
    type?: 'image/png' | 'image/jpeg' | 'image/webp';
  }
  export function toDataURL(text: string, options?: QrOptions): Promise<string>;
  const qrcode: { toDataURL: typeof toDataURL };
  export default qrcode;
}
