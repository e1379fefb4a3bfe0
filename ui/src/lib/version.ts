// The product's display name and the version shown in the title bar, the
// settings and the about card: the repository's VERSION file, put in by the
// build (vite.config.ts).
declare const __APP_VERSION__: string;

export const PRODUCT_NAME = "Vantorel";
export const APP_VERSION: string = __APP_VERSION__;
