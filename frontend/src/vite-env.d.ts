/// <reference types="vite/client" />

// Build settings (vite.config.ts): where the support links of the pages lead.
declare const __VANTOREL_SUPPORT_EMAIL__: string;
declare const __VANTOREL_GUIDES_URL__: string;
declare const __VANTOREL_GPU_DRIVER_URL__: string;
