import { render } from 'preact';
import { LauncherApp } from './app';
import './styles.css';

render(<LauncherApp />, document.getElementById('root')!);
