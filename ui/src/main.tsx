import { render } from 'preact';
import './views/styles.css';

// Placeholder entry; the two views replace it.
const root = document.getElementById('root');
if (root) render(<div>Soporte de Velanto</div>, root);
