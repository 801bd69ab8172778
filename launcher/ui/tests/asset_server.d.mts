export declare const IPC_ORIGIN: string;
export declare const BASE_POLICY: string;
export declare function loadAssets(dist: string): { files: Map<string, Buffer>; policy: string };
export declare function resolveAssetPath(files: Map<string, Buffer>, requestPath: string): string;
export declare function serveAssets(dist: string): Promise<{ url: string; policy: string; close(): Promise<void> }>;
