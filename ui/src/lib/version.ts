// The product's display name and the version shown in the title bar.
export const PRODUCT_NAME = "Vantorel";
export const APP_VERSION = "2.6.12";
