// The title bar's logo as a data address (vite.config.ts, logoInline).
declare module "virtual:logo" {
  const uri: string;
  export default uri;
}
