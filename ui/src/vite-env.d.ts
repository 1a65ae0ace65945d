// Set by vite.config.ts.
declare const __DEV_SERVER__: boolean;
